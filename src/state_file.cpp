#include "state_file.h"

#include "config.h"
#include "monotonic_clock.h"
#include "plain_file.h"
#include "service_manager.h"
#include "worker_record.h"

#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char szStatusTag[] = "STATUS=";

struct Shown {
    char aRecord[uStateRecordSize];
    char szStatus[sizeof szStatusTag + 256];
    std::size_t uStatusLength;
};

int iStateFd = -1;
// The file's page, shared: each change is laid out in it, with no system
// call on the restart path (nullptr where it cannot be mapped: each change
// is then laid out in current.aRecord and written).
char (*pStateMap)[uStateRecordSize] = nullptr;
SupervisorState state;
// Whether the record holds one laid out from `state` (its supervisor's own
// fields never change), and how many ends have been noted since: a change
// is then laid out in the part that changes alone.
bool bLaidOut = false;
int iEndsNotLaidOut = 0;
// What was shown last, and what a stop shows while a worker is named.
Shown current;
Shown stopping;

// The record that each change is laid out in.
[[gnu::hot]] char (&LaidOut())[uStateRecordSize]
{
    return pStateMap != nullptr ? *pStateMap : current.aRecord;
}
volatile std::sig_atomic_t bStoppingPrepared = 0;
volatile std::sig_atomic_t bStoppingShown = 0;
// Nothing is told to the service manager until it knows the supervisor.
volatile std::sig_atomic_t bTellingHeld = 1;

// The line for the service manager, where one listens: the only formatting
// with the C library, and not made where none does.
[[gnu::hot]] void PrepareStatus(const SupervisorState& shown, Shown* pShown)
{
    pShown->uStatusLength = 0;
    if (!ServiceManagerListens()) {
        return;
    }
    std::memcpy(pShown->szStatus, szStatusTag, sizeof szStatusTag - 1);
    DescribeState(shown, -1, pShown->szStatus + sizeof szStatusTag - 1,
                  sizeof pShown->szStatus - (sizeof szStatusTag - 1));
    pShown->uStatusLength = std::strlen(pShown->szStatus);
}

// Makes no call but the two writes and a copy: a signal handler shows
// through it. A reader that comes in the middle of a change finds the
// record's check wrong, and reads it again. Returns false where the record
// could not be written whole.
[[gnu::hot]] bool Write(const char (&aRecord)[uStateRecordSize], const Shown& shown)
{
    bool bWritten = true;
    if (pStateMap != nullptr) {
        if (&aRecord != pStateMap) {
            std::memcpy(*pStateMap, aRecord, sizeof aRecord);
        }
    } else if (iStateFd >= 0) {
        bWritten = pwrite(iStateFd, aRecord, sizeof aRecord, 0) == static_cast<ssize_t>(sizeof aRecord);
    }
    if (bTellingHeld == 0) {
        TellServiceManager(shown.szStatus, shown.uStatusLength);
    }
    return bWritten;
}

// Shows `state`; where it names a worker, a stop may be shown next, whose
// record the handler makes from this one (and whose line for a service
// manager, which takes the C library's formatting, is made now, where one
// listens).
[[gnu::hot]] void Show()
{
    bStoppingShown = 0;
    bStoppingPrepared = 0;
    if (bLaidOut && iEndsNotLaidOut <= 1) {
        RelayStateRecord(state, iEndsNotLaidOut == 1, LaidOut());
    } else {
        FormatStateRecord(state, LaidOut());
        bLaidOut = true;
    }
    iEndsNotLaidOut = 0;
    PrepareStatus(state, &current);
    if (state.eActivity == kRunningWorker || state.eActivity == kWaitingForEarlier) {
        if (ServiceManagerListens()) {
            SupervisorState stop = state;
            stop.eActivity = kStopping;
            PrepareStatus(stop, &stopping);
        }
        bStoppingPrepared = 1;
    }
    if (!Write(LaidOut(), current)) {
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
    // Its page is in place now, and in memory for good (tmpfs): a store into
    // it never needs room, nor a call.
    void* pMap = mmap(nullptr, uStateRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, iStateFd, 0);
    pStateMap = pMap == MAP_FAILED ? nullptr : static_cast<char (*)[uStateRecordSize]>(pMap);
    return nullptr;
}

[[gnu::hot]] void ShowWorkerRunning(pid_t pWorker, long long llStartMs, int iShortRuns)
{
    state.eActivity = kRunningWorker;
    state.pWorker = pWorker;
    state.llSinceMs = llStartMs;
    ++state.iStarted;
    state.iShortRuns = iShortRuns;
    state.ePending = kNothingPending;
    Show();
}

void ShowWaitingForEarlier(pid_t pWorker)
{
    state.eActivity = kWaitingForEarlier;
    state.pWorker = pWorker;
    state.llSinceMs = MonotonicMs();
    Show();
}

[[gnu::hot]] void NoteWorkerEnd(int iStatus, bool bRestartRequested, bool bStopRequested, long long llRunMs)
{
    state.pWorker = 0;
    const WorkerEnd eEnd = WIFSIGNALED(iStatus) ? kKilled : kExited;
    const int iValue = WIFSIGNALED(iStatus) ? WTERMSIG(iStatus) : WEXITSTATUS(iStatus);
    EndCause eCause = kUnasked;
    if (bStopRequested) {
        eCause = kAskedToStop;
    } else if (bRestartRequested) {
        eCause = kAskedToRestart;
    }
    timespec wall = {};
    clock_gettime(CLOCK_REALTIME, &wall);
    NoteEnd(&state, eEnd, iValue, eCause, llRunMs, static_cast<long long>(wall.tv_sec));
    ++iEndsNotLaidOut;
}

void ShowPausing(int iShortRuns, PendingRequest ePending)
{
    state.eActivity = kPausing;
    state.llSinceMs = MonotonicMs();
    state.iShortRuns = iShortRuns;
    state.ePending = ePending;
    Show();
}

void ShowEnd(SupervisorActivity eEnd, int iLaunchError)
{
    state.eActivity = eEnd;
    state.pWorker = 0;
    state.llSinceMs = MonotonicMs();
    state.ePending = kNothingPending;
    state.iLaunchError = iLaunchError;
    Show();
}

void ShowStopping()
{
    if (bStoppingPrepared != 0 && bStoppingShown == 0) {
        bStoppingShown = 1;
        // The stop's own moment: clock_gettime is safe here.
        timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const auto ullNowMs = (static_cast<unsigned long long>(now.tv_sec) * 1000) +
                              static_cast<unsigned long long>(now.tv_nsec / 1000000);
        MarkStopping(LaidOut(), ullNowMs, stopping.aRecord);
        (void)Write(stopping.aRecord, stopping);
    }
}

void StartTellingServiceManager()
{
    bTellingHeld = 0;
    if (bStoppingShown != 0) {
        (void)Write(stopping.aRecord, stopping);
    } else {
        (void)Write(LaidOut(), current);
    }
}
