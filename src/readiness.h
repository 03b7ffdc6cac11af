// The launcher returns only once its supervisor is ready: it holds the
// single-instance lock and has written the PID file (or logged why it
// could not). Until then the two share a socket, close-on-exec, over
// which the supervisor sends one report.
#pragma once

#include <sys/types.h>

// The supervisor's one report. `pRunning` is 0 when it is ready; otherwise
// it found another supervisor running, and names it (-1: no id known).
void ReportToLauncher(int iChannel, pid_t pRunning);

// The launcher's wait for that report, for a bounded time. Returns the
// launcher's exit status: 0 once the supervisor is ready; 1, with a line
// on standard error, when another one runs, or the supervisor ended or
// stayed silent first.
int AwaitSupervisor(pid_t pSupervisor, int iChannel);
