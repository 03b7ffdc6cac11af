// A launcher that stays in the foreground while its supervisor runs, and
// serves as the init of what it starts. It must when it is the first
// process of its PID namespace (a container's entrypoint): were it to
// return, the kernel would end the namespace, and the supervisor and its
// worker with it. It does when asked (--foreground): under another first
// process (a container's --init, tini, dumb-init, a pod's pause process,
// a shell), which ends the container as soon as its child returns.
#pragma once

#include <sys/types.h>

// Whether the launcher stays: it is the first process of its PID
// namespace, or one of its arguments is "--foreground". Any other
// argument is ignored.
bool StaysInForeground(int argc, char* argv[]);

// Whether the launcher, which does not stay, has as its parent the first
// process of a PID namespace other than the machine's own that is no
// service manager (tini, dumb-init, a shell, a runtime's --init): a
// container's, which ends, and the worker with it, once the launcher
// returns. A booted container's systemd or init outlives its services.
bool UnderAContainersFirstProcess();

// Makes the launcher the one that the processes it starts are handed to
// when their parent ends (a child subreaper), as the first process of a
// namespace is: the worker of a supervisor that was killed comes to it.
void AdoptOrphans();

// Serves as the init of the supervisor and its descendants for as long as
// the supervisor runs: passes SIGINT, SIGTERM and SIGHUP on to it, and
// reaps every process that is handed over. After a supervisor that was
// killed, it asks that supervisor's worker to end, once (the kernel was
// not set to), and serves on until that worker has ended, or where no
// record names it, until no process is left; a stop is forwarded to that
// worker. Called with those three signals blocked, which holds back any
// that came since the launcher began. Returns the launcher's exit status:
// `iLauncherStatus` where that is a failure, else the supervisor's (0
// after a stop, 1 after a failure, 1 when a signal killed it).
int ServeInForeground(pid_t pSupervisor, int iLauncherStatus);
