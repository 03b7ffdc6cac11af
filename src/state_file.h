// The supervisor's side of its state: it keeps the record in the state file
// in /run, which any account can read and only root can write, and tells
// the service manager, if one listens, the same in one line, once it may.
// Each change is one write of the record and one notification.
#pragma once

#include "supervisor_state.h"

#include <sys/types.h>

// Names this supervisor in its state and, with `bKeepFile` (the caller
// holds the lock in /run), opens the state file, creating it, and holds a
// write lock on it for the rest of its life. Returns why it cannot be
// written, or nullptr. Where there is no file, the service manager is
// still told.
const char* OpenStateFile(bool bKeepFile);

// Each Show call below is made with the control signals blocked, or while
// no worker is named: a stop that the handler shows is never overwritten
// by an earlier state.

// A worker was started at `llStartMs`, with `iShortRuns` short runs in a
// row behind it: a stop that comes next shows as such.
void ShowWorkerRunning(pid_t pWorker, long long llStartMs, int iShortRuns);

// The worker that an earlier supervisor left runs, and is waited for (0:
// one elsewhere, that no id here names).
void ShowWaitingForEarlier(pid_t pWorker);

// How the worker ended (`iStatus` as the wait returns it), whether it was
// asked to, and how long it ran: kept for the next change, which tells it.
void NoteWorkerEnd(int iStatus, bool bRestartRequested, bool bStopRequested, long long llRunMs);

// The pause after a short run begins; what waits for its end.
void ShowPausing(int iShortRuns, PendingRequest ePending);

// The supervisor ends: kStopped, kGaveUp or kFailed, the last with why a
// worker could not be launched, where errno told it (0 otherwise).
void ShowEnd(SupervisorActivity eEnd, int iLaunchError = 0);

// A stop was passed on to the worker that the last change named, now.
// Safe in a signal handler: it writes the record of that change, marked
// with the stop and its moment.
void ShowStopping();

// From now on the service manager is told each change, and is told the
// current state at once: it knows the supervisor only once the launcher
// has ended and been reaped. Called with the control signals blocked.
void StartTellingServiceManager();
