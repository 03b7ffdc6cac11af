#include "foreground.h"

#include "pid_namespace.h"
#include "worker_record.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>

#include <sys/wait.h>
#include <unistd.h>

bool StaysInForeground(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--foreground") == 0) {
            return true;
        }
    }
    return getpid() == 1;
}

bool UnderAContainersFirstProcess()
{
    if (getppid() != 1 || InTheMachinesPidNamespace() != kNo) {
        return false;
    }
    char szName[32] = {};
    const int iFd = open("/proc/1/comm", O_RDONLY | O_CLOEXEC);
    const ssize_t iRead = iFd >= 0 ? read(iFd, szName, sizeof szName - 1) : -1;
    if (iFd >= 0) {
        close(iFd);
    }
    if (iRead > 0 && szName[iRead - 1] == '\n') {
        szName[iRead - 1] = '\0';
    }
    return std::strcmp(szName, "systemd") != 0 && std::strcmp(szName, "init") != 0;
}

void AdoptOrphans()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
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

// Asks the worker that a killed supervisor left, as its record in /run
// names it, to end: the kernel was not set to (the supervisor of a
// launcher that stays leaves that to it), and it is ours now, as every
// orphan is. kYes with its id in *pWorker, which names it alone until it
// is reaped; kNo where the record names none that runs; kCannotTell where
// no record can be read (the kernel was set to ask it, then).
Answer AskLeftWorker(pid_t* pWorker)
{
    WorkerRecord record;
    int iPidFd = -1;
    const Answer eFound = FindRunningWorkerRecordedInRun(&record, &iPidFd);
    if (iPidFd >= 0) {
        close(iPidFd);
    }
    if (eFound == kYes) {
        kill(record.pWorker, SIGINT);
        *pWorker = record.pWorker;
    }
    return eFound;
}

}  // namespace

int ServeInForeground(pid_t pSupervisor, int iLauncherStatus)
{
    const sigset_t waited = WaitedSignals();
    sigprocmask(SIG_BLOCK, &waited, nullptr);
    // Still a child of ours, ended or not, unless the launcher reaped it
    // when it failed.
    siginfo_t probe = {};
    bool bSupervisorRuns = waitid(P_PID, static_cast<id_t>(pSupervisor), &probe, WEXITED | WNOHANG | WNOWAIT) == 0;
    int iStatus = iLauncherStatus;
    // The worker of a supervisor that was killed, once asked, until it is
    // reaped.
    pid_t pLeftWorker = 0;
    for (;;) {
        int iWaitStatus = 0;
        pid_t pEnded = 0;
        while ((pEnded = waitpid(-1, &iWaitStatus, WNOHANG)) > 0) {
            if (bSupervisorRuns && pEnded == pSupervisor) {
                bSupervisorRuns = false;
                iStatus = iLauncherStatus != 0 ? iLauncherStatus : StatusOf(iWaitStatus);
                // A supervisor that ended by itself left no worker: what
                // else runs ends with the namespace, or is left to run.
                // One that was killed left its worker, which is asked, and
                // waited for alone: what it left behind (its own children)
                // ends with the namespace too.
                if (WIFEXITED(iWaitStatus) || AskLeftWorker(&pLeftWorker) == kNo) {
                    return iStatus;
                }
            } else if (pLeftWorker != 0 && pEnded == pLeftWorker) {
                return iStatus;
            }
        }
        // Where no record tells which process is that worker, everything
        // is waited for, to the last.
        if (pEnded < 0 && errno == ECHILD) {
            return iStatus;
        }
        const int iSignal = sigwaitinfo(&waited, nullptr);
        if (iSignal == SIGINT || iSignal == SIGTERM || iSignal == SIGHUP) {
            if (bSupervisorRuns) {
                kill(pSupervisor, iSignal);
            } else if (iSignal != SIGHUP) {
                // A stop once the supervisor has ended reaches its worker,
                // which was asked already, as a stop reaches a worker; the
                // launcher ends once it has ended. Where that worker is
                // not known, the stop ends the wait. A restart adds
                // nothing to that ask.
                if (pLeftWorker == 0) {
                    return iStatus;
                }
                kill(pLeftWorker, SIGINT);
            }
        }
    }
}
