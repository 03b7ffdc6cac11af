#include "namespace_init.h"

#include <cerrno>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

bool IsNamespaceInit()
{
    return getpid() == 1;
}

namespace {

// The kernel delivers to a namespace's init only the signals that it has a
// handler for, but it queues those that are blocked: blocked, they are taken
// with sigwaitinfo, and none is lost between a reap and the wait.
sigset_t WaitedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGCHLD);
    return set;
}

int StatusOf(int iWaitStatus)
{
    return WIFEXITED(iWaitStatus) ? WEXITSTATUS(iWaitStatus) : 1;
}

}  // namespace

int ServeAsNamespaceInit(pid_t pSupervisor, int iLauncherStatus)
{
    const sigset_t waited = WaitedSignals();
    sigprocmask(SIG_BLOCK, &waited, nullptr);
    // Still a child of ours, ended or not, unless the launcher reaped it
    // when it failed.
    siginfo_t probe = {};
    bool bSupervisorRuns = waitid(P_PID, static_cast<id_t>(pSupervisor), &probe, WEXITED | WNOHANG | WNOWAIT) == 0;
    int iStatus = iLauncherStatus;
    for (;;) {
        int iWaitStatus = 0;
        pid_t pEnded = 0;
        while ((pEnded = waitpid(-1, &iWaitStatus, WNOHANG)) > 0) {
            if (bSupervisorRuns && pEnded == pSupervisor) {
                bSupervisorRuns = false;
                iStatus = iLauncherStatus != 0 ? iLauncherStatus : StatusOf(iWaitStatus);
                // A supervisor that ended by itself left no worker: what
                // else runs ends with the namespace.
                if (WIFEXITED(iWaitStatus)) {
                    return iStatus;
                }
            }
        }
        // One that was killed may have: the worker that the kernel asked
        // to end is waited for, with whatever else runs, to the last.
        if (pEnded < 0 && errno == ECHILD) {
            return iStatus;
        }
        const int iSignal = sigwaitinfo(&waited, nullptr);
        if (iSignal == SIGINT || iSignal == SIGTERM || iSignal == SIGHUP) {
            if (bSupervisorRuns) {
                kill(pSupervisor, iSignal);
            } else if (iSignal != SIGHUP) {
                // A stop once the supervisor has ended: whatever is left
                // ends with the namespace.
                return iStatus;
            }
        }
    }
}
