// The launcher returns only once its supervisor is ready: it holds the
// single-instance lock, has written the PID file (or logged why it could
// not), and has its first worker running. Until then the two share a
// socket, close-on-exec, over which the supervisor, or its first worker
// before its exec, reports.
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

// The first worker could not be created (`bForked` false: the fork failed)
// or its exec failed, with `iError`. Async-signal-safe: the new process
// calls it between fork and exec.
void ReportLaunchFailure(int iChannel, bool bForked, int iError);

// The launcher's wait for the reports, for a bounded time. Returns the
// launcher's exit status: 0 once the supervisor is ready and its first
// worker launched (or a stop request ended it before one); 1, with a line
// on standard error, when another supervisor runs, the launch failed, or
// the supervisor ended or stayed silent first.
int AwaitSupervisor(pid_t pSupervisor, int iChannel);
