#include "signals.h"

#include "sigint_state.h"
#include "state_file.h"

#include <cerrno>
#include <ctime>
#include <type_traits>

#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

volatile std::sig_atomic_t bStop = 0;
volatile std::sig_atomic_t pQueue = 0;
volatile std::sig_atomic_t bSent = 0;
volatile std::sig_atomic_t bAsked = 0;
volatile std::sig_atomic_t bAskedBehindMask = 0;
volatile std::sig_atomic_t iQueuePidFd = -1;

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

// The look at a SIGINT behind the worker's mask is paced by SIGALRM, from
// the process's real-time interval timer, which runs only while such a
// SIGINT waits: the wait for a worker takes it as it takes requests, and an
// ordinary restart has nothing to look at. setitimer is a bare system call,
// safe in a handler; a new process inherits no interval timer.
void PaceLooks(bool bOn)
{
    static constexpr suseconds_t uLookIntervalUs = 20'000;
    itimerval pace = {};
    if (bOn) {
        pace.it_interval.tv_usec = uLookIntervalUs;
        pace.it_value.tv_usec = uLookIntervalUs;
    }
    setitimer(ITIMER_REAL, &pace, nullptr);
}

sigset_t LookAndChildEnds()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGCHLD);
    return set;
}

}  // namespace

// Whatever the signal, the worker is asked to end with SIGINT; bStop alone
// tells the loop whether to start another one afterwards.
//
// A restart asks a worker to end once. A worker that was already asked will
// end, and the loop then starts the next one; a second SIGINT would add
// nothing but the risk of cutting its shutdown short, since many servers
// take a second SIGINT as fatal. A stop is forwarded every time: an
// operator who repeats a stop may mean it.
//
// Only a SIGINT that the worker could hear asked it. The kernel throws one
// away at once while the worker ignores it, whether or not it is blocked
// (a server that ignores it while it starts up, a shell that blocks every
// signal around a fork while it ignores it): the next restart sends
// another. The disposition is read before and after the send, and the
// worker counts as asked only if neither reading showed it ignored: a
// second SIGINT costs at most a hurried shutdown, which the loop follows
// with the next worker, while a restart taken for heard when it was not
// would be lost. One that had to wait behind the worker's mask may still
// be thrown away later, when the worker sets it ignored while it waits:
// the worker is looked at until it no longer waits (the supervisor's wait
// does, and a later restart), and one found ignoring SIGINT then threw it
// away, and is sent another by the next restart. One found otherwise took
// it: with a handler, which may have reset itself to the default, from its
// mask with sigwait or a signalfd, whatever it shows now; nothing outside
// can tell it from one that ignored it for a moment between two lookings,
// and a second SIGINT would cut its shutdown short.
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
    case SIGALRM:
        WatchSigintBehindMask();
        errno = iSavedErrno;
        return;
    default:
        return;
    }
    if (iSignal == SIGHUP) {
        WatchSigintBehindMask();
    }
    const pid_t pWorker = pQueue;
    if (pWorker != 0 && (iSignal != SIGHUP || bAsked == 0)) {
        AskWorkerToEnd();
    }
    if (pWorker != 0 && iSignal != SIGHUP) {
        ShowStopping();
    }
    errno = iSavedErrno;
}

void AskWorkerToEnd()
{
    const pid_t pWorker = pQueue;
    const int iPidFd = iQueuePidFd;
    const SigintState before = ReadSigintState(pWorker);
    if (iPidFd >= 0) {
        syscall(SYS_pidfd_send_signal, iPidFd, SIGINT, nullptr, 0);
    } else {
        kill(pWorker, SIGINT);
    }
    bSent = 1;
    const SigintState after = ReadSigintState(pWorker);
    if (!before.bIgnored && !after.bIgnored) {
        bAsked = 1;
        bAskedBehindMask = before.bBlocked || after.bBlocked ? 1 : 0;
        if (bAskedBehindMask != 0) {
            PaceLooks(true);
        }
    }
}

void WatchSigintBehindMask()
{
    const pid_t pWorker = pQueue;
    if (pWorker == 0 || bAsked == 0 || bAskedBehindMask == 0) {
        // Nothing to look at: the pace ends.
        PaceLooks(false);
        return;
    }
    const SigintState now = ReadSigintState(pWorker);
    if (!now.bPending) {
        bAskedBehindMask = 0;
        bAsked = now.bIgnored ? 0 : 1;
        PaceLooks(false);
    }
}

[[gnu::hot]] void StopWatchingSigint()
{
    if (bAskedBehindMask != 0) {
        bAskedBehindMask = 0;
        PaceLooks(false);
    }
}

namespace {

// The mask that the supervisor was started with, which its workers get.
sigset_t inheritedMask;

}  // namespace

void InstallSignalHandlers()
{
    sigprocmask(SIG_BLOCK, nullptr, &inheritedMask);
    // SA_RESTART lets the calls that a request interrupts carry on; the
    // pause is a sleep, which the kernel never restarts, and a send to the
    // logger has a timeout, which makes it end instead.
    // While the handler runs, all three signals and SIGALRM are held back:
    // a SIGHUP handler interrupted by a SIGTERM would otherwise clear bStop
    // after the SIGTERM set it, and lose the stop, and a look must not come
    // in the middle of a request's. Requests that are pending together are
    // then handled in signal-number order, SIGHUP first, so a stop wins.
    sigset_t heldInHandler = ControlSignalSet();
    sigaddset(&heldInHandler, SIGALRM);
    for (const int iSignal : aControlSignals) {
        SetDisposition(iSignal, SignalHandler, SA_RESTART, heldInHandler);
    }
    SetDisposition(SIGALRM, SignalHandler, SA_RESTART, heldInHandler);
    // The looks and a worker's end are held back for good: the wait for a
    // worker takes them with requests, and the other waits let the looks
    // in. SIGCHLD keeps its default (ignored, the kernel would reap every
    // worker itself, and each wait would fail), and is queued while held.
    const sigset_t heldForWaits = LookAndChildEnds();
    sigprocmask(SIG_BLOCK, &heldForWaits, nullptr);
    SetDisposition(SIGCHLD, SIG_DFL, SA_NOCLDSTOP, EmptySet());
    // Requests held back since the fork (the launcher blocks them), or by
    // an inherited mask, are let in now.
    UnblockControlSignals();
}

void WorkerSignalMask(sigset_t* pMask)
{
    *pMask = inheritedMask;
    WithoutControlSignals(pMask);
}

void WaitSignalMask(sigset_t* pMask)
{
    sigprocmask(SIG_BLOCK, nullptr, pMask);
    WithoutControlSignals(pMask);
    sigdelset(pMask, SIGALRM);
}

void WorkerEndSignals(sigset_t* pSet)
{
    *pSet = LookAndChildEnds();
    for (const int iSignal : aControlSignals) {
        sigaddset(pSet, iSignal);
    }
}

void BlockControlSignals(sigset_t* pPrevious)
{
    ChangeControlMask(SIG_BLOCK, pPrevious);
}

void UnblockControlSignals()
{
    ChangeControlMask(SIG_UNBLOCK);
}

[[gnu::hot]] void TakePendingRequests()
{
    sigset_t pending;
    if (sigpending(&pending) != 0 ||
        (sigismember(&pending, SIGHUP) != 1 && sigismember(&pending, SIGINT) != 1 &&
         sigismember(&pending, SIGTERM) != 1)) {
        return;
    }
    // The handlers run as the mask opens, before the call returns, in
    // signal-number order: a stop that came with a restart wins.
    UnblockControlSignals();
    BlockControlSignals();
}

void WithoutControlSignals(sigset_t* pMask)
{
    for (const int iSignal : aControlSignals) {
        sigdelset(pMask, iSignal);
    }
}
