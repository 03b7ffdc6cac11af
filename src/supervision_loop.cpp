#include "supervision_loop.h"

#include "config.h"
#include "monotonic_clock.h"
#include "readiness.h"
#include "signals.h"
#include "system_log.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The argument vector is char* for historical reasons; it is never written
// through.
char* const apWorkerArguments[] = {const_cast<char*>(szWorkerPath), const_cast<char*>(szWorkerMode), nullptr};

// The fast path starts the worker with posix_spawn, which glibc carries out
// with clone(CLONE_VM | CLONE_VFORK): nothing of the supervisor is copied,
// and the supervisor goes on only once the new process has executed the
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

// The slow path: fork, then exec. The new process takes the worker's signal
// state before it can receive anything, and reports a failed exec through a
// pipe that a successful exec closes. Returns the worker's id, or -1 with
// *pbExec telling whether the exec failed, or the process could not be
// created, and *piError why.
pid_t ForkWorker(bool* pbExec, int* piError)
{
    *pbExec = false;
    int aExecReport[2];
    if (pipe2(aExecReport, O_CLOEXEC) != 0) {
        *piError = errno;
        return -1;
    }
    const pid_t pWorker = fork();
    if (pWorker == 0) {
        EnterWorkerSignalState();
        execve(szWorkerPath, apWorkerArguments, environ);
        const int iExecError = errno;
        (void)!write(aExecReport[1], &iExecError, sizeof iExecError);
        _exit(iLaunchFailure);
    }
    *piError = errno;
    close(aExecReport[1]);
    int iExecError = 0;
    ssize_t iRead = 0;
    if (pWorker > 0) {
        do {
            iRead = read(aExecReport[0], &iExecError, sizeof iExecError);
        } while (iRead < 0 && errno == EINTR);
    }
    close(aExecReport[0]);
    if (pWorker > 0 && iRead == sizeof iExecError) {
        // It ends with the launch-failure code, and writes nothing.
        waitpid(pWorker, nullptr, 0);
        *pbExec = true;
        *piError = iExecError;
        return -1;
    }
    return pWorker;
}

// Starts a worker. Returns its id, or -1 as ForkWorker does. Called with
// the control signals blocked, so that no request can arrive before pQueue
// names the worker.
//
// posix_spawn reports the failure to create the process and the failure of
// the exec alike, and some container filters refuse the clone3 that it uses
// (with EPERM, where glibc falls back to clone only on ENOSYS). So when it
// fails, the worker is started once more by fork, which can still create
// it there, and tells the two failures apart.
pid_t StartWorker(const posix_spawnattr_t* pAttributes, bool* pbExec, int* piError)
{
    pid_t pWorker = -1;
    if (pAttributes != nullptr &&
        posix_spawn(&pWorker, szWorkerPath, nullptr, pAttributes, apWorkerArguments, environ) == 0) {
        return pWorker;
    }
    return ForkWorker(pbExec, piError);
}

void LogLaunchFailure()
{
    LogMessage(LOG_ERR, "Failed to launch ZEVUzizu (%d = %d)", iLaunchFailure, iLaunchFailure);
}

// Waits for the worker to end and reaps it. A request that arrives during
// the wait is still forwarded to the worker; pQueue is cleared before any
// handler could see the id of a reaped process, which the system may
// already have given to another. *pbRestart tells whether the worker's end
// answers a restart request: it was asked to end, and no stop is pending
// as it is reaped (one that came first was withdrawn). Returns false if the
// wait failed. Returns with the control signals blocked: what the worker's
// end means is decided before another request can change it.
bool WaitForWorker(pid_t pWorker, int* piStatus, bool* pbRestart)
{
    siginfo_t info = {};
    const bool bEnded = waitid(P_PID, static_cast<id_t>(pWorker), &info, WEXITED | WNOWAIT) == 0;
    BlockControlSignals();
    const bool bReaped = bEnded && waitpid(pWorker, piStatus, 0) == pWorker;
    pQueue = 0;
    *pbRestart = bAsked != 0 && bStop == 0;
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
    // Without its attributes, every worker takes the slow path.
    const posix_spawnattr_t* pWorkerStart = PrepareWorkerStart(&workerStart) ? &workerStart : nullptr;
    int iFailedLaunches = 0;
    bool bFirstRun = true;
    bool bFirstRunGood = false;

    for (;;) {
        // From the stop check until pQueue names the new worker, a request
        // is held back: a stop is then forwarded to the new worker, and none
        // is lost in between.
        BlockControlSignals();
        if (bStop != 0) {
            return 0;
        }
        // A restart request that came before the start is met by it. One
        // that comes while the worker is being created is forwarded to it:
        // nothing tells whether it came before the exec or after, when the
        // new worker may already have read what the restart was for, and a
        // restart too many is better than one lost.
        TakeRestartRequests();
        bool bExecFailed = false;
        int iStartError = 0;
        const pid_t pWorker = StartWorker(pWorkerStart, &bExecFailed, &iStartError);
        if (pWorker > 0) {
            bAsked = 0;
            pQueue = pWorker;
        }
        UnblockControlSignals();
        if (iLauncher >= 0) {
            // The launcher awaits the first start only.
            if (pWorker < 0) {
                ReportLaunchFailure(iLauncher, bExecFailed, iStartError);
            }
            close(iLauncher);
            iLauncher = -1;
        }
        if (pWorker < 0 && bExecFailed) {
            LogLaunchFailure();
            return 1;
        }
        if (pWorker < 0) {
            LogMessage(LOG_ERR, "Cannot create a ZEVUzizu worker process: %s", std::strerror(iStartError));
            LogMessage(LOG_ERR, "waitpid() failed");
            return 1;
        }
        // Timed on the monotonic clock: the wall clock may be stepped, and
        // its whole seconds would round a run of 4.3 s up to 5 s.
        const long long tStart = MonotonicMs();

        int iStatus = 0;
        bool bRestartRequested = false;
        if (!WaitForWorker(pWorker, &iStatus, &bRestartRequested)) {
            LogMessage(LOG_ERR, "waitpid() failed");
            return 1;
        }

        // A SIGINT that the supervisor sent for a restart must not stop the
        // queue: a worker still in its start-up, before it could install a
        // handler, dies of it. One that came from elsewhere, or for a stop,
        // is a stop, and a request that comes after it is too late.
        if (KilledBy(iStatus, SIGINT) && !bRestartRequested) {
            return 0;
        }
        UnblockControlSignals();
        // Whoever chose it, 128 says that the worker could not start.
        if (WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == iLaunchFailure) {
            LogLaunchFailure();
            return 1;
        }
        if (KilledBy(iStatus, SIGSEGV)) {
            LogMessage(LOG_NOTICE, "ZEVUzizu SIGSEGV - restarting");
        }

        if (MonotonicMs() - tStart < llShortRunMs) {
            // A worker that ended because it was asked to did not fail to
            // launch: it is paced, but not counted towards giving up.
            if (!bRestartRequested) {
                ++iFailedLaunches;
            }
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
