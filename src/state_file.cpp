#include "state_file.h"

#include "config.h"
#include "monotonic_clock.h"
#include "plain_file.h"
#include "service_manager.h"
#include "signals.h"
#include "worker_record.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The launcher is given this long to end and be reaped by the service
// manager.
constexpr long long llLauncherEndMs = 2000;
constexpr timespec reapRetry = {0, 1'000'000L};

constexpr const char szStatusTag[] = "STATUS=";

struct Shown {
    char aRecord[uStateRecordSize];
    char szStatus[sizeof szStatusTag + 256];
    std::size_t uStatusLength;
};

int iStateFd = -1;
SupervisorState state;
// What was shown last, and what a stop shows while a worker is named.
Shown current;
Shown stopping;
volatile std::sig_atomic_t bStoppingShown = 0;
// Nothing is told to the service manager until it knows the supervisor.
volatile std::sig_atomic_t bTellingHeld = 1;

void Prepare(const SupervisorState& shown, Shown* pShown)
{
    FormatStateRecord(shown, pShown->aRecord);
    if (!ServiceManagerListens()) {
        pShown->uStatusLength = 0;
        return;
    }
    std::memcpy(pShown->szStatus, szStatusTag, sizeof szStatusTag - 1);
    DescribeState(shown, -1, pShown->szStatus + sizeof szStatusTag - 1,
                  sizeof pShown->szStatus - (sizeof szStatusTag - 1));
    pShown->uStatusLength = std::strlen(pShown->szStatus);
}

// Makes no call but the two writes: a signal handler shows through it.
// Returns false where the record could not be written whole.
bool Write(const Shown& shown)
{
    bool bWritten = true;
    if (iStateFd >= 0) {
        bWritten = pwrite(iStateFd, shown.aRecord, sizeof shown.aRecord, 0) == static_cast<ssize_t>(sizeof shown.aRecord);
    }
    if (bTellingHeld == 0) {
        TellServiceManager(shown.szStatus, shown.uStatusLength);
    }
    return bWritten;
}

// Shows `state`, and prepares, where it names a worker, what a stop shows.
// Called with the control signals blocked, or while pQueue is 0: the
// handler then shows nothing, and no stop shown since is overwritten.
void Show()
{
    bStoppingShown = 0;
    Prepare(state, &current);
    if (state.eActivity == kRunningWorker || state.eActivity == kWaitingForEarlier) {
        SupervisorState stop = state;
        stop.eActivity = kStopping;
        Prepare(stop, &stopping);
    }
    if (!Write(current)) {
        // The room made for it failed after all: an earlier record must not
        // be read as this one. Emptied, the file tells that it holds none.
        (void)!ftruncate(iStateFd, 0);
        close(iStateFd);
        iStateFd = -1;
    }
}

}  // namespace

const char* OpenStateFile(bool bKeepFile)
{
    ReadBootId(state.szBoot);
    state.pSupervisor = getpid();
    state.ullSupervisorStart = ProcessStartTime(state.pSupervisor);
    if (!bKeepFile) {
        return nullptr;
    }
    struct stat status = {};
    const char* szReason = nullptr;
    iStateFd = OpenPlainFile(szStateFile, O_RDWR | O_CREAT, 0644, &status, &szReason);
    if (iStateFd < 0) {
        return szReason;
    }
    // Any account may read it, and trusts it only as this account's;
    // what an earlier one left is replaced whole.
    if (status.st_uid != geteuid() || status.st_gid != getegid()) {
        (void)!fchown(iStateFd, geteuid(), getegid());
    }
    if ((status.st_mode & 07777) != 0644) {
        fchmod(iStateFd, 0644);
    }
    // The record is rewritten in place at each change, by a single write
    // that a signal handler may make: room for it is made now, and a file
    // that cannot take it (a full /run) keeps no state.
    if (status.st_size > static_cast<off_t>(uStateRecordSize)) {
        (void)!ftruncate(iStateFd, static_cast<off_t>(uStateRecordSize));
    }
    szReason = ReserveInPlace(iStateFd, uStateRecordSize);
    if (szReason != nullptr) {
        close(iStateFd);
        iStateFd = -1;
        return szReason;
    }
    // Held for the supervisor's life: whoever can read the file can ask the
    // kernel whether its writer still runs, from any PID namespace, however
    // its /proc hides processes. A read lock that another account holds on
    // it takes that proof away, and nothing else.
    flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    (void)fcntl(iStateFd, F_SETLK, &whole);
    return nullptr;
}

void ShowWorkerRunning(pid_t pWorker, long long llStartMs, int iShortRuns)
{
    state.eActivity = kRunningWorker;
    state.pWorker = pWorker;
    state.llSinceMs = llStartMs;
    ++state.iStarted;
    state.iShortRuns = iShortRuns;
    Show();
}

void ShowWaitingForEarlier(pid_t pWorker)
{
    state.eActivity = kWaitingForEarlier;
    state.pWorker = pWorker;
    state.llSinceMs = MonotonicMs();
    Show();
}

void NoteWorkerEnd(int iStatus, bool bRestartRequested, bool bStopRequested)
{
    state.pWorker = 0;
    state.eLastEnd = WIFSIGNALED(iStatus) ? kKilled : kExited;
    state.iLastValue = WIFSIGNALED(iStatus) ? WTERMSIG(iStatus) : WEXITSTATUS(iStatus);
    state.eLastCause = kUnasked;
    if (bStopRequested) {
        state.eLastCause = kAskedToStop;
    } else if (bRestartRequested) {
        state.eLastCause = kAskedToRestart;
    }
}

void ShowPausing(int iShortRuns)
{
    state.eActivity = kPausing;
    state.llSinceMs = MonotonicMs();
    state.iShortRuns = iShortRuns;
    Show();
}

void ShowEnd(SupervisorActivity eEnd)
{
    state.eActivity = eEnd;
    state.pWorker = 0;
    state.llSinceMs = MonotonicMs();
    Show();
}

void ShowStopping()
{
    if (bStoppingShown == 0 && pQueue != 0) {
        bStoppingShown = 1;
        Write(stopping);
    }
}

void ReleaseLauncher(int iLauncher)
{
    if (!ServiceManagerListens()) {
        close(iLauncher);
        return;
    }
    // The launcher made the channel, so the kernel names it as its peer,
    // whatever became of it since.
    ucred launcher = {};
    socklen_t uSize = sizeof launcher;
    if (getsockopt(iLauncher, SOL_SOCKET, SO_PEERCRED, &launcher, &uSize) != 0) {
        launcher.pid = 0;
    }
    // The launcher reads the end of the reports and closes its end.
    shutdown(iLauncher, SHUT_WR);
    const long long llDeadline = MonotonicMs() + llLauncherEndMs;
    for (long long llLeft = llLauncherEndMs; llLeft > 0; llLeft = llDeadline - MonotonicMs()) {
        pollfd end = {iLauncher, POLLIN, 0};
        const int iReady = poll(&end, 1, static_cast<int>(llLeft));
        char cByte = 0;
        if (iReady > 0 && recv(iLauncher, &cByte, 1, MSG_DONTWAIT) <= 0) {
            break;
        }
        if (iReady < 0 && errno != EINTR) {
            break;
        }
    }
    // The service manager reads the PID file when it has seen the launcher
    // end, and only then takes this process's notifications; it reaps the
    // launcher once it has done so.
    while (launcher.pid > 0 && kill(launcher.pid, 0) == 0 && MonotonicMs() < llDeadline) {
        nanosleep(&reapRetry, nullptr);
    }
    close(iLauncher);
    sigset_t mask;
    BlockControlSignals(&mask);
    bTellingHeld = 0;
    Write(bStoppingShown != 0 ? stopping : current);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}
