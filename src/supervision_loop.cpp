#include "supervision_loop.h"

#include "config.h"
#include "earlier_worker.h"
#include "monotonic_clock.h"
#include "readiness.h"
#include "signals.h"
#include "state_file.h"
#include "system_log.h"
#include "worker_start.h"

#include <cstring>

#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

void LogLaunchFailure()
{
    LogMessage(LOG_ERR, "Failed to launch ZEVUzizu (%d = %d)", iLaunchFailure, iLaunchFailure);
}

// Waits for the worker to end and reaps it. Requests are taken within the
// wait alone, and still forwarded to the worker; pQueue is cleared before
// any request could see the id of a reaped process, which the system may
// already have given to another. *pbRestart tells whether the worker's end
// answers a restart request: it was sent a SIGINT, heard or not, and no
// stop is pending as it is reaped (one that came first was withdrawn).
// Returns false if the wait failed. Called with the control signals
// blocked, and returns so: what the worker's end means is decided before
// another request can change it.
[[gnu::hot]] bool WaitForWorker(pid_t pWorker, const sigset_t& taken, int* piStatus, bool* pbRestart)
{
    // The one wait, as tini's: requests, the looks at a SIGINT behind the
    // worker's mask and the worker's end (SIGCHLD) are all held back, and
    // taken here one by one, each handled as its handler would. No mask
    // changes and no handler runs: an ordinary restart makes two calls to
    // wait and reap. A worker that ended before the wait left SIGCHLD
    // pending, and the wait ends at once.
    for (;;) {
        const int iSignal = sigwaitinfo(&taken, nullptr);
        if (iSignal == SIGCHLD) {
            const pid_t pEnded = waitpid(pWorker, piStatus, WNOHANG);
            if (pEnded != 0) {
                pQueue = 0;
                StopWatchingSigint();
                *pbRestart = bSent != 0 && bStop == 0;
                return pEnded == pWorker;
            }
        } else if (iSignal > 0) {
            SignalHandler(iSignal);
        }
    }
}

[[gnu::hot]] bool KilledBy(int iStatus, int iSignal)
{
    return WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == iSignal;
}

}  // namespace

// [[gnu::hot]] marks the restart path, here and in the files it calls: the
// compiler puts those functions in a section of their own, which the
// linker lays out in one place. A restart comes every few seconds and
// finds what it runs evicted, so each page of code that it spans costs it
// a walk of the page tables; laid out apart, it spans seven.
[[gnu::hot]] int SuperviseWorkers(int iLauncher, const RecordFiles& records, bool bLauncherStays, int iWorkerLock)
{
    // Every worker starts with the mask that the loop runs with, in which
    // no request is held back.
    sigset_t workerMask;
    WorkerSignalMask(&workerMask);
    PrepareWorkerStart(workerMask, records, bLauncherStays);

    // From here on requests are held back but within the waits, as
    // runsv's are.
    BlockControlSignals();
    sigset_t taken;
    WorkerEndSignals(&taken);

    // Never two workers on one queue: one that an earlier supervisor left
    // is waited for, first one that its launcher looks after (in another
    // container, say), then one that the record here names.
    AwaitWorkerElsewhere(iWorkerLock, &iLauncher);
    AwaitEarlierWorker(records, &iLauncher);

    int iFailedLaunches = 0;
    bool bFirstRun = true;
    bool bFirstRunGood = false;

    for (;;) {
        // A request that came since the last wait is handled before the
        // stop check: a stop then starts no worker, and a restart request
        // is met by the start. From the stop check until pQueue names the
        // new worker, a request is held back: a stop is then forwarded to
        // the new worker, and none is lost in between. One that comes while
        // the worker is being created is forwarded to it: nothing tells
        // whether it came before the exec or after, when the new worker may
        // already have read what the restart was for, and a restart too
        // many is better than one lost.
        TakePendingRequests();
        if (bStop != 0) {
            ShowEnd(kStopped);
            return 0;
        }
        StartFailure eStartFailure = kNotCreated;
        int iStartError = 0;
        const pid_t pWorker = StartWorker(&eStartFailure, &iStartError);
        // Timed on the monotonic clock: the wall clock may be stepped, and
        // its whole seconds would round a run of 4.3 s up to 5 s.
        const long long tStart = MonotonicMs();
        if (pWorker > 0) {
            bSent = 0;
            bAsked = 0;
            bAskedBehindMask = 0;
            pQueue = pWorker;
            ShowWorkerRunning(pWorker, tStart, iFailedLaunches);
        } else {
            ShowEnd(kFailed, iStartError);
        }
        if (iLauncher >= 0) {
            // The launcher awaits the first start only.
            if (pWorker < 0 && eStartFailure == kNotRecorded) {
                ReportStartFailure(iLauncher, "worker record", szLockFile, std::strerror(iStartError));
            } else if (pWorker < 0) {
                ReportLaunchFailure(iLauncher, eStartFailure == kNotExecuted, iStartError);
            }
            ReleaseLauncher(iLauncher);
            iLauncher = -1;
        }
        if (pWorker < 0 && eStartFailure == kNotExecuted) {
            LogLaunchFailure();
            return 1;
        }
        if (pWorker < 0 && eStartFailure == kNotRecorded) {
            // A worker that the next supervisor could not find is not run.
            LogMessage(LOG_ERR, "Cannot keep ZEVUzizu worker record in %s: %s; not starting", szLockFile,
                       std::strerror(iStartError));
            return 1;
        }
        if (pWorker < 0) {
            LogMessage(LOG_ERR, "Cannot create a ZEVUzizu worker process: %s", std::strerror(iStartError));
            LogMessage(LOG_ERR, "waitpid() failed");
            return 1;
        }

        int iStatus = 0;
        bool bRestartRequested = false;
        if (!WaitForWorker(pWorker, taken, &iStatus, &bRestartRequested)) {
            ShowEnd(kFailed);
            LogMessage(LOG_ERR, "waitpid() failed");
            return 1;
        }
        const long long llRunMs = MonotonicMs() - tStart;
        NoteWorkerEnd(iStatus, bRestartRequested, bStop != 0, llRunMs);

        // A SIGINT that the supervisor sent for a restart must not stop the
        // queue: a worker still in its start-up, before it could install a
        // handler, dies of it. One that came from elsewhere, or for a stop,
        // is a stop, and a request that comes after it is too late.
        if (KilledBy(iStatus, SIGINT) && !bRestartRequested) {
            ShowEnd(kStopped);
            return 0;
        }
        // Whoever chose it, 128 says that the worker could not start.
        if (WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == iLaunchFailure) {
            ShowEnd(kFailed);
            LogLaunchFailure();
            return 1;
        }
        if (KilledBy(iStatus, SIGSEGV)) {
            LogMessage(LOG_NOTICE, "ZEVUzizu SIGSEGV - restarting");
        }

        if (llRunMs < llShortRunMs) {
            // A worker that ended because it was asked to did not fail to
            // launch: it is paced, but not counted towards giving up.
            if (!bRestartRequested) {
                ++iFailedLaunches;
            }
            // A handled signal ends the pause early; the rest is not slept.
            // A request that came before it waits for its end.
            TakePendingRequests();
            PendingRequest ePending = kNothingPending;
            if (bStop != 0) {
                ePending = kStopPending;
            } else if (bRestartRequested) {
                ePending = kRestartPending;
            }
            ShowPausing(iFailedLaunches, ePending);
            UnblockControlSignals();
            sleep(uPauseSeconds);
            BlockControlSignals();
            if (iFailedLaunches > iMaxShortRuns && !bFirstRunGood) {
                ShowEnd(kGaveUp);
                LogMessage(LOG_ERR,
                           "Exiting after 6 subsequent failed ZEVUzizu launch attempts (run time < 5 seconds)");
                return 1;
            }
        } else {
            // Only the first worker can prove that the installation works.
            if (bFirstRun) {
                bFirstRunGood = true;
            }
            iFailedLaunches = 0;
        }
        bFirstRun = false;
    }
}
