#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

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

// Reads the hexadecimal signal mask that follows `szField` in the text of
// a /proc status file. Returns false where the field is missing.
bool StatusMask(const char* szStatus, const char* szField, unsigned long long* pullMask)
{
    const char* pAt = std::strstr(szStatus, szField);
    if (pAt == nullptr) {
        return false;
    }
    pAt += std::strlen(szField);
    while (*pAt == ' ' || *pAt == '\t') {
        ++pAt;
    }
    unsigned long long ullMask = 0;
    for (;; ++pAt) {
        const char c = *pAt;
        int iDigit = 0;
        if (c >= '0' && c <= '9') {
            iDigit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            iDigit = c - 'a' + 10;
        } else {
            break;
        }
        ullMask = ullMask << 4 | static_cast<unsigned long long>(iDigit);
    }
    *pullMask = ullMask;
    return true;
}

// Whether `pWorker` throws a SIGINT away as it is sent: the kernel discards
// a signal whose disposition is SIG_IGN at once, unless the signal is
// blocked, when it stays pending. /proc/PID/status tells both, and reading
// it takes only open, read and close, which a handler may call. Where it
// cannot be read, the signal counts as kept.
bool DiscardsSigint(pid_t pWorker)
{
    char szPath[32] = "/proc/";
    char szDigits[12];
    int iDigits = 0;
    for (unsigned int uId = static_cast<unsigned int>(pWorker); uId != 0 || iDigits == 0; uId /= 10) {
        szDigits[iDigits++] = static_cast<char>('0' + (uId % 10));
    }
    std::size_t uAt = 6;
    while (iDigits > 0) {
        szPath[uAt++] = szDigits[--iDigits];
    }
    std::memcpy(szPath + uAt, "/status", sizeof "/status");

    const int iFd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return false;
    }
    char szStatus[4096];
    std::size_t uLength = 0;
    for (ssize_t iRead = 1; iRead > 0 && uLength < sizeof szStatus - 1; uLength += static_cast<std::size_t>(iRead)) {
        iRead = std::max<ssize_t>(read(iFd, szStatus + uLength, sizeof szStatus - 1 - uLength), 0);
    }
    close(iFd);
    szStatus[uLength] = '\0';
    constexpr unsigned long long ullSigint = 1ULL << (SIGINT - 1);
    unsigned long long ullBlocked = 0;
    unsigned long long ullIgnored = 0;
    if (!StatusMask(szStatus, "\nSigBlk:", &ullBlocked) || !StatusMask(szStatus, "\nSigIgn:", &ullIgnored)) {
        return false;
    }
    return (ullIgnored & ullSigint) != 0 && (ullBlocked & ullSigint) == 0;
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
// A SIGINT that the worker threw away, ignored at the moment it was sent
// (a server that ignores it while it starts up, say), asked nothing: the
// next restart sends another. The disposition is read before and after the
// send, and the worker counts as asked only if neither reading showed the
// SIGINT ignored: a second SIGINT costs at most a hurried shutdown, which
// the loop follows with the next worker, while a restart taken for heard
// when it was not would be lost.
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
        const bool bDiscardedBefore = DiscardsSigint(pWorker);
        kill(pWorker, SIGINT);
        if (!bDiscardedBefore && !DiscardsSigint(pWorker)) {
            bAsked = 1;
        }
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

void WithoutControlSignals(sigset_t* pMask)
{
    for (const int iSignal : aControlSignals) {
        sigdelset(pMask, iSignal);
    }
}
