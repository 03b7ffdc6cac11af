#include "supervision_loop.h"

#include "config.h"
#include "monotonic_clock.h"
#include "readiness.h"
#include "signals.h"
#include "system_log.h"

#include <cerrno>

#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The worker is started with posix_spawn, which glibc carries out with
// clone(CLONE_VM | CLONE_VFORK): nothing of the supervisor is copied, and
// the supervisor goes on only once the new process has executed the
// server, or failed to, which posix_spawn then reports. The new process
// runs on the supervisor's memory until its exec, so glibc starts it with
// every signal blocked and sets every handled signal back to its default
// before it takes the mask given here: no handler of the supervisor can run
// in it, and a SIGINT forwarded in the instant after its creation kills it.
bool PrepareWorkerStart(posix_spawnattr_t* pAttributes)
{
    sigset_t defaults;
    sigset_t mask;
    WorkerSignalState(&defaults, &mask);
    return posix_spawnattr_init(pAttributes) == 0 &&
           posix_spawnattr_setflags(pAttributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
           posix_spawnattr_setsigdefault(pAttributes, &defaults) == 0 &&
           posix_spawnattr_setsigmask(pAttributes, &mask) == 0;
}

// Starts a worker. Returns its id, or -1 with *piError set when none could
// be started. Called with the control signals blocked, so that no request
// can arrive before pQueue names the worker.
pid_t StartWorker(const posix_spawnattr_t& attributes, int* piError)
{
    // The argument vector is char* for historical reasons; it is never
    // written through.
    char* const apArguments[] = {const_cast<char*>(szWorkerPath), const_cast<char*>(szWorkerMode), nullptr};
    pid_t pWorker = -1;
    *piError = posix_spawn(&pWorker, szWorkerPath, nullptr, &attributes, apArguments, environ);
    return *piError == 0 ? pWorker : -1;
}

// What posix_spawn reports is the exec's error, unless the process itself
// could not be created for want of resources.
bool IsExecFailure(int iError)
{
    return iError != EAGAIN && iError != ENOMEM;
}

void LogLaunchFailure()
{
    LogMessage(LOG_ERR, "Failed to launch ZEVUzizu (%d = %d)", iLaunchFailure, iLaunchFailure);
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
    posix_spawnattr_t workerStart;
    if (!PrepareWorkerStart(&workerStart)) {
        ReportLaunchFailure(iLauncher, false, ENOMEM);
        LogMessage(LOG_ERR, "waitpid() failed");
        return 1;
    }
    int iFailedLaunches = 0;
    bool bFirstRun = true;
    bool bFirstRunGood = false;

    for (;;) {
        // From the stop check until pQueue names the new worker, a request
        // is held back: a stop is then forwarded to the new worker, and none
        // is lost in between; a restart is met by this very start.
        BlockControlSignals();
        if (bStop != 0) {
            return 0;
        }
        int iStartError = 0;
        const pid_t pWorker = StartWorker(workerStart, &iStartError);
        if (pWorker > 0) {
            // A restart request held back since the stop check is handled
            // while the new worker counts as asked to end: that start is
            // the restart, and the worker hears nothing of it.
            bAsked = 1;
            pQueue = pWorker;
            TakeRestartRequests();
            bAsked = 0;
        }
        UnblockControlSignals();
        if (iLauncher >= 0) {
            // The launcher awaits the first start only.
            if (pWorker < 0) {
                ReportLaunchFailure(iLauncher, IsExecFailure(iStartError), iStartError);
            }
            close(iLauncher);
            iLauncher = -1;
        }
        if (pWorker < 0 && IsExecFailure(iStartError)) {
            LogLaunchFailure();
            return 1;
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
        // Whoever chose it, 128 says that the worker could not start.
        if (WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == iLaunchFailure) {
            LogLaunchFailure();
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
