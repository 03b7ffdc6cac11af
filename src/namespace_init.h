// A launcher that is the first process of its PID namespace (a container's
// entrypoint) must not return: the kernel would end the namespace, and the
// supervisor and its worker with it. It stays, as the namespace's init.
#pragma once

#include <sys/types.h>

// Whether the launcher is the first process of its PID namespace.
bool IsNamespaceInit();

// Serves as the namespace's init for as long as the supervisor runs: passes
// SIGINT, SIGTERM and SIGHUP on to it, and reaps every process that the
// namespace hands over. After a supervisor that was killed, it asks that
// supervisor's worker to end, as the next supervisor would, and serves on
// while any process is left (that worker, shutting down); a stop is
// forwarded to that worker, and ends the namespace once it has ended.
// Called with those three signals blocked, which
// holds back any that came since the fork. Returns the launcher's exit
// status: `iLauncherStatus` where that is a failure, else the supervisor's
// (0 after a stop, 1 after a failure, 1 when a signal killed it).
int ServeAsNamespaceInit(pid_t pSupervisor, int iLauncherStatus);
