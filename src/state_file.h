// The supervisor's side of its state: it keeps the record in the state file
// in /run, which any account can read and only root can write, and tells
// the service manager, if one listens, the same in one line. Each change
// is one write of the record and one notification.
#pragma once

#include "supervisor_state.h"

#include <sys/types.h>

// Names this supervisor in its state and, with `bKeepFile` (the caller
// holds the lock in /run), opens the state file, creating it, and holds a
// write lock on it for the rest of its life. Returns why it cannot be
// written, or nullptr. Where there is no file, the service manager is
// still told.
const char* OpenStateFile(bool bKeepFile);

// A worker was started at `llStartMs`, with `iShortRuns` short runs in a
// row behind it. Called with the control signals blocked, once pQueue
// names it: a stop that comes next shows as such.
void ShowWorkerRunning(pid_t pWorker, long long llStartMs, int iShortRuns);

// The worker that an earlier supervisor left runs, and is waited for.
// Called with the control signals blocked, once pQueue names it.
void ShowWaitingForEarlier(pid_t pWorker);

// Each Show call below is made with the control signals blocked, or while
// pQueue is 0.

// How the worker ended (`iStatus` as the wait returns it), and whether it
// was asked to: kept for the next change, which tells it.
void NoteWorkerEnd(int iStatus, bool bRestartRequested, bool bStopRequested);

// The pause after a short run begins.
void ShowPausing(int iShortRuns);

// The supervisor ends: kStopped, kGaveUp or kFailed.
void ShowEnd(SupervisorActivity eEnd);

// A stop was passed on to the worker that pQueue names. Safe in a signal
// handler: it writes what the last change prepared.
void ShowStopping();

// Lets the launcher go: it returns once its end of `iLauncher` closes. Where
// a service manager listens, this waits, briefly, for the launcher to have
// ended and been reaped before anything is told: the manager takes the
// supervisor for the main process only from then on.
void ReleaseLauncher(int iLauncher);
