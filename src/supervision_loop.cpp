#include "supervision_loop.h"

#include "config.h"
#include "monotonic_clock.h"
#include "readiness.h"
#include "signals.h"
#include "system_log.h"

#include <cerrno>

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Forks a worker and execs the server in it. Returns the worker's id, or -1
// when no process could be created. Called with the control signals
// blocked, so that no request can arrive before pQueue names the worker.
// A failed exec is told to the launcher, if it still waits (`iLauncher`).
pid_t StartWorker(int iLauncher)
{
    // execv takes char* for historical reasons; it never writes through them.
    char* const apArguments[] = {const_cast<char*>(szWorkerPath), const_cast<char*>(szWorkerMode), nullptr};

    const pid_t pWorker = fork();
    if (pWorker == 0) {
        ResetSignalsForWorker();
        execv(szWorkerPath, apArguments);
        if (iLauncher >= 0) {
            ReportLaunchFailure(iLauncher, true, errno);
        }
        // Leave at once: the exit handlers and stdio buffers copied from the
        // supervisor are not this process's to run or flush.
        _exit(iLaunchFailure);
    }
    return pWorker;
}

// Waits for the worker to end and reaps it. A request that arrives during
// the wait is still forwarded to the worker; pQueue is cleared before any
// handler could see the id of a reaped process, which the system may
// already have given to another. Returns false if the wait failed.
bool WaitForWorker(pid_t pWorker, int* piStatus)
{
    siginfo_t info = {};
    const bool bEnded = waitid(P_PID, static_cast<id_t>(pWorker), &info, WEXITED | WNOWAIT) == 0;
    BlockControlSignals();
    const bool bReaped = bEnded && waitpid(pWorker, piStatus, 0) == pWorker;
    pQueue = 0;
    UnblockControlSignals();
    return bReaped;
}

bool KilledBy(int iStatus, int iSignal)
{
    return WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == iSignal;
}

}  // namespace

int SuperviseWorkers(int iLauncher)
{
    int iFailedLaunches = 0;
    bool bFirstRun = true;
    bool bFirstRunGood = false;

    for (;;) {
        // From the stop check until pQueue names the new worker, a request
        // is held back, then forwarded: none is lost in between.
        BlockControlSignals();
        if (bStop != 0) {
            return 0;
        }
        const pid_t pWorker = StartWorker(iLauncher);
        const int iForkError = errno;
        if (pWorker > 0) {
            pQueue = pWorker;
        }
        UnblockControlSignals();
        if (iLauncher >= 0) {
            // The first worker's exec closes the launcher's last open end.
            if (pWorker < 0) {
                ReportLaunchFailure(iLauncher, false, iForkError);
            }
            close(iLauncher);
            iLauncher = -1;
        }
        // Timed on the monotonic clock: the wall clock may be stepped, and
        // its whole seconds would round a run of 4.3 s up to 5 s.
        const long long tStart = MonotonicMs();

        int iStatus = 0;
        if (pWorker < 0 || !WaitForWorker(pWorker, &iStatus)) {
            LogMessage(LOG_ERR, "waitpid() failed");
            return 1;
        }

        if (KilledBy(iStatus, SIGINT)) {
            return 0;
        }
        if (WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == iLaunchFailure) {
            LogMessage(LOG_ERR, "Failed to launch ZEVUzizu (%d = %d)", iLaunchFailure, iLaunchFailure);
            return 1;
        }
        if (KilledBy(iStatus, SIGSEGV)) {
            LogMessage(LOG_NOTICE, "ZEVUzizu SIGSEGV - restarting");
        }

        if (MonotonicMs() - tStart < llShortRunMs) {
            ++iFailedLaunches;
            // A handled signal ends the pause early; the rest is not slept.
            sleep(uPauseSeconds);
            if (iFailedLaunches > iMaxShortRuns && !bFirstRunGood) {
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
