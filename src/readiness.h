// The launcher returns only once its supervisor is ready: it holds the
// single-instance lock, has written the PID file (or logged why it could
// not), and has started its first worker. Until then the two share a
// socket, close-on-exec, over which the supervisor reports.
//
// A first worker that cannot be launched thus ends the launcher with
// status 1, not only the supervisor: a service manager that reads the PID
// file once the launcher returns would otherwise race the supervisor's
// exit.
#pragma once

#include <sys/types.h>

// The supervisor holds the lock and has dealt with the PID file; the first
// worker comes next. The channel stays open for the launch.
void ReportReady(int iChannel);

// Another supervisor runs: `pRunning`, or 0 when its id is unknown.
void ReportRunning(int iChannel, pid_t pRunning);

// The last worker of an earlier supervisor, `pEarlier`, still runs: the
// first worker waits for it to end, and the launcher need not.
void ReportWaiting(int iChannel, pid_t pEarlier);

// The first worker could not be started with `iError`: its exec failed
// (`bExec`), or no process could be created.
void ReportLaunchFailure(int iChannel, bool bExec, int iError);

// The start goes on without something, as `szText`, the log's line, says:
// the launcher says it on its standard error too.
void ReportWarning(int iChannel, const char* szText);

// What the supervisor needs, `szWhat` ("lock file", "worker record") at
// `szPath`, could not be had, for `szReason`; the supervisor ends.
void ReportStartFailure(int iChannel, const char* szWhat, const char* szPath, const char* szReason);

// Lets the launcher go: it returns once its end of `iLauncher` closes. Where
// a service manager listens, this waits, briefly, for the launcher to have
// ended and been reaped before anything is told: the manager takes the
// supervisor for the main process only from then on.
void ReleaseLauncher(int iLauncher);

// The launcher's wait for the reports, for a bounded time of waiting: time
// in which the launcher was stopped does not count. Returns the launcher's
// exit status: 0 once the supervisor is ready and its first worker started
// (or a stop request ended it before one); 1, with a line on standard
// error, when another supervisor runs, the lock or the launch failed, or
// the supervisor ended or stayed silent first.
int AwaitSupervisor(pid_t pSupervisor, int iChannel);
