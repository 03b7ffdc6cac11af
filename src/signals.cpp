#include "signals.h"

#include <cerrno>
#include <type_traits>

#include <sys/types.h>

volatile std::sig_atomic_t bStop = 0;
volatile std::sig_atomic_t pQueue = 0;
volatile std::sig_atomic_t bAsked = 0;

// pid_t is a signed integer type: a signed type at least as wide holds any id.
static_assert(std::is_signed_v<std::sig_atomic_t> && sizeof(std::sig_atomic_t) >= sizeof(pid_t),
              "a process id must fit in pQueue");

namespace {

constexpr int aControlSignals[] = {SIGINT, SIGHUP, SIGTERM};

sigset_t ControlSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int iSignal : aControlSignals) {
        sigaddset(&set, iSignal);
    }
    return set;
}

void SetDisposition(int iSignal, void (*pHandler)(int), int iFlags, const sigset_t& heldBack)
{
    struct sigaction action = {};
    action.sa_handler = pHandler;
    action.sa_flags = iFlags;
    action.sa_mask = heldBack;
    sigaction(iSignal, &action, nullptr);
}

sigset_t EmptySet()
{
    sigset_t set;
    sigemptyset(&set);
    return set;
}

void ChangeControlMask(int iHow, sigset_t* pPrevious = nullptr)
{
    const sigset_t set = ControlSignalSet();
    sigprocmask(iHow, &set, pPrevious);
}

}  // namespace

// Whatever the signal, the worker is asked to end with SIGINT; bStop alone
// tells the loop whether to start another one afterwards.
//
// A restart asks a worker to end once. A worker that was already asked will
// end, and the loop then starts the next one; a second SIGINT would add
// nothing but the risk of killing it, since many servers take a second
// SIGINT as fatal, and a worker killed by SIGINT ends the supervisor. A stop
// is forwarded every time: an operator who repeats a stop may mean it.
void SignalHandler(int iSignal)
{
    const int iSavedErrno = errno;
    switch (iSignal) {
    case SIGINT:
    case SIGTERM:
        bStop = 1;
        break;
    case SIGHUP:
        bStop = 0;
        break;
    default:
        return;
    }
    const pid_t pWorker = pQueue;
    if (pWorker != 0 && (iSignal != SIGHUP || bAsked == 0)) {
        kill(pWorker, SIGINT);
        bAsked = 1;
    }
    errno = iSavedErrno;
}

void InstallSignalHandlers()
{
    // SA_RESTART lets the wait for a worker carry on through any number of
    // requests; the pause is a sleep, which the kernel never restarts, and a
    // send to the logger has a timeout, which makes it end instead.
    // While the handler runs, all three signals are held back: a SIGHUP
    // handler interrupted by a SIGTERM would otherwise clear bStop after the
    // SIGTERM set it, and lose the stop. Requests that are pending together
    // are then handled in signal-number order, SIGHUP first, so a stop wins.
    for (const int iSignal : aControlSignals) {
        SetDisposition(iSignal, SignalHandler, SA_RESTART, ControlSignalSet());
    }
    // Requests held back since the fork (the launcher blocks them), or by
    // an inherited mask, are let in now.
    UnblockControlSignals();
    // An ignored SIGCHLD would have the kernel reap every worker itself, and
    // each wait would then fail.
    SetDisposition(SIGCHLD, SIG_DFL, 0, EmptySet());
}

void BlockControlSignals(sigset_t* pPrevious)
{
    ChangeControlMask(SIG_BLOCK, pPrevious);
}

void UnblockControlSignals()
{
    ChangeControlMask(SIG_UNBLOCK);
}

void TakeRestartRequests()
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGHUP) != 1) {
        return;
    }
    sigset_t restart;
    sigemptyset(&restart);
    sigaddset(&restart, SIGHUP);
    // The handler runs as the mask opens, before the call returns.
    sigprocmask(SIG_UNBLOCK, &restart, nullptr);
    sigprocmask(SIG_BLOCK, &restart, nullptr);
}

void WorkerSignalState(sigset_t* pDefaults, sigset_t* pMask)
{
    *pDefaults = ControlSignalSet();
    sigprocmask(SIG_BLOCK, nullptr, pMask);
    for (const int iSignal : aControlSignals) {
        sigdelset(pMask, iSignal);
    }
}

void EnterWorkerSignalState()
{
    for (const int iSignal : aControlSignals) {
        SetDisposition(iSignal, SIG_DFL, 0, EmptySet());
    }
    sigset_t defaults;
    sigset_t mask;
    WorkerSignalState(&defaults, &mask);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}
