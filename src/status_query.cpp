#include "status_query.h"

#include "config.h"
#include "monotonic_clock.h"
#include "plain_file.h"
#include "running_instance.h"
#include "supervisor_state.h"
#include "worker_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char szName[] = "zevuzizu-watchdog";

// What the state file holds: kYes, a record; kNo, no file; kCannotTell,
// something else, with why.
struct StateRead {
    Answer eRead = kCannotTell;
    const char* szWhy = nullptr;
    SupervisorState state;
    // Whether its writer holds the write lock on it, which it keeps for its
    // life: kYes, with the holder's id here (0 in another PID namespace).
    Answer eLocked = kCannotTell;
    long long llLocker = 0;
};

// Whether a process holds a write lock on the open state file: the kernel
// answers for any holder, in any PID namespace, to any account.
Answer StateLocked(int iFd, long long* pllLocker)
{
    flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    if (fcntl(iFd, F_GETLK, &range) != 0 || range.l_type == F_RDLCK) {
        return kCannotTell;
    }
    *pllLocker = range.l_pid > 0 ? range.l_pid : 0;
    return range.l_type == F_WRLCK ? kYes : kNo;
}

// Reads the record, which the supervisor rewrites in place: two readings
// that agree, and whose check holds, are one record, not parts of two. One
// caught in the middle of a write is read again a moment later.
bool ReadRecord(int iFd, SupervisorState* pState)
{
    constexpr timespec retry = {0, 1'000'000L};
    for (int iTry = 0; iTry < 5; ++iTry) {
        char aFirst[uStateRecordSize + 1];
        char aSecond[uStateRecordSize + 1];
        const ssize_t iFirst = pread(iFd, aFirst, sizeof aFirst, 0);
        const ssize_t iSecond = pread(iFd, aSecond, sizeof aSecond, 0);
        if (iFirst != static_cast<ssize_t>(uStateRecordSize)) {
            return false;
        }
        if (iSecond == iFirst && std::memcmp(aFirst, aSecond, uStateRecordSize) == 0 &&
            ParseStateRecord(aFirst, uStateRecordSize, pState)) {
            return true;
        }
        nanosleep(&retry, nullptr);
    }
    return false;
}

StateRead ReadState()
{
    StateRead read;
    struct stat file = {};
    const int iFd = OpenPlainFile(szStateFile, O_RDONLY, 0, &file, &read.szWhy);
    if (iFd < 0) {
        read.eRead = errno == ENOENT ? kNo : kCannotTell;
        return read;
    }
    // Only root, or this account where it runs its own, can have put it
    // there; what another account left tells nothing.
    const bool bTrusted = file.st_uid == 0 || file.st_uid == geteuid();
    const bool bRecord =
        bTrusted && file.st_size == static_cast<off_t>(uStateRecordSize) && ReadRecord(iFd, &read.state);
    read.eLocked = bTrusted ? StateLocked(iFd, &read.llLocker) : kCannotTell;
    close(iFd);
    read.szWhy = !bTrusted ? "belongs to another account" : "holds no state record";
    read.eRead = bRecord ? kYes : kCannotTell;
    return read;
}

// Whether the state is that of supervisor `llSupervisor`, which runs: the
// same process, begun when the record says, where /proc can tell (it may
// hide it from this account); any, where the supervisor cannot be named
// (another PID namespace's, whose ids are not ours).
bool IsStateOf(const SupervisorState& state, long long llSupervisor)
{
    if (llSupervisor == 0) {
        return true;
    }
    const unsigned long long ullStart = ProcessStartTime(static_cast<pid_t>(llSupervisor));
    return state.pSupervisor == llSupervisor && (ullStart == 0 || ullStart == state.ullSupervisorStart);
}

// Where no lock can tell: the record's own supervisor runs if a process
// with its id began at its tick, in the same boot.
bool StateProvesItsSupervisor(const SupervisorState& state)
{
    char szBoot[40];
    ReadBootId(szBoot);
    return szBoot[0] != '\0' && std::strcmp(szBoot, state.szBoot) == 0 &&
           ProcessStartTime(state.pSupervisor) == state.ullSupervisorStart;
}

// What --status found, whichever form it prints it in.
struct Facts {
    Answer eRuns = kCannotTell;
    long long llSupervisor = 0;        // kYes: 0 where it cannot be named
    const char* szLockPath = nullptr;  // kCannotTell: the lock that could not be told, and why
    const char* szWhy = nullptr;
    StateRead read;
    bool bStateCurrent = false;        // the state is the running supervisor's
    bool bSameBoot = false;            // the record's moments are of this boot
    long long llNowMs = 0;
    pid_t pLeftWorker = 0;             // a killed supervisor's worker that still runs
    const char* szNoState = nullptr;   // why a supervisor keeps no state: /run cannot hold its lock
};

Facts Gather()
{
    Facts facts;
    facts.read = ReadState();
    const StateRead& read = facts.read;
    facts.llNowMs = MonotonicMs();
    char szBoot[40];
    ReadBootId(szBoot);
    facts.bSameBoot = read.eRead == kYes && szBoot[0] != '\0' && std::strcmp(szBoot, read.state.szBoot) == 0;
    // The state's writer holds its lock as long as it runs: that answers,
    // where the locks that the launcher asks cannot be seen (root's, from a
    // PID namespace whose lock table leaves them out).
    if (read.eLocked == kYes) {
        facts.eRuns = kYes;
        facts.llSupervisor = read.llLocker;
    } else {
        RunningInstance found;
        JudgeRunningInstance(true, &found);
        // A lock that only the table could show, from a PID namespace whose
        // table may leave it out, was not seen free: unless it is the lock
        // in /run, whose holder would hold the state's lock too, and that is
        // free.
        const bool bUnseen = found.lock.szUnseen != nullptr &&
                             (std::strcmp(found.lock.szUnseen, szLockFile) != 0 || read.eLocked != kNo);
        facts.eRuns = found.eRuns == kNo && bUnseen ? kCannotTell : found.eRuns;
        facts.llSupervisor = found.llSupervisor;
        facts.szNoState = found.lock.szUnprotected;
        facts.szLockPath = bUnseen ? found.lock.szUnseen : found.lock.szPath;
        facts.szWhy = found.szWhy != nullptr ? found.szWhy : "cannot be read";
        if (bUnseen) {
            facts.szWhy = "the kernel's lock table leaves out other PID namespaces' locks";
        }
        if (facts.eRuns == kCannotTell && read.eRead == kYes && !HasEnded(read.state.eActivity) &&
            StateProvesItsSupervisor(read.state)) {
            facts.eRuns = kYes;
            facts.llSupervisor = read.state.pSupervisor;
        }
    }
    facts.bStateCurrent = facts.eRuns == kYes && read.eRead == kYes && !HasEnded(read.state.eActivity) &&
                          IsStateOf(read.state, facts.llSupervisor);
    if (facts.eRuns == kNo) {
        // The worker that a killed supervisor left, while it runs, where the
        // records can be read (by root).
        WorkerRecord record;
        int iPidFd = -1;
        if (FindRunningWorkerRecordedInRun(&record, &iPidFd) == kYes) {
            facts.pLeftWorker = record.pWorker;
        }
        if (iPidFd >= 0) {
            close(iPidFd);
        }
    }
    return facts;
}

int StatusCode(const Facts& facts)
{
    if (facts.eRuns == kYes) {
        return 0;
    }
    return facts.eRuns == kNo ? 3 : 4;
}

int PrintLine(const Facts& facts)
{
    const StateRead& read = facts.read;
    char szLine[512];
    if (facts.eRuns == kCannotTell) {
        std::printf("%s: cannot tell whether it runs: lock file %s: %s\n", szName, facts.szLockPath, facts.szWhy);
    } else if (facts.bStateCurrent) {
        // The supervisor runs: its moments are on this kernel's clock,
        // whatever boot id its view shows.
        DescribeState(read.state, facts.llNowMs, szLine, sizeof szLine);
        std::printf("%s is running (PID %d): %s\n", szName, static_cast<int>(read.state.pSupervisor), szLine);
    } else if (facts.eRuns == kYes) {
        if (facts.llSupervisor > 0) {
            std::printf("%s is running (PID %lld)", szName, facts.llSupervisor);
        } else {
            std::printf("%s is running (in another PID namespace)", szName);
        }
        if (read.eRead == kNo && facts.szNoState != nullptr) {
            std::printf("; it keeps no state in %s: %s\n", szStateFile, facts.szNoState);
        } else if (read.eRead == kNo) {
            std::printf("; it keeps no state in %s\n", szStateFile);
        } else if (read.eRead == kCannotTell) {
            std::printf("; its state cannot be read: state file %s %s\n", szStateFile, read.szWhy);
        } else {
            std::printf("; the state in %s is an earlier supervisor's\n", szStateFile);
        }
    } else {
        std::printf("%s is not running", szName);
        if (read.eRead == kYes && HasEnded(read.state.eActivity)) {
            DescribeState(read.state, facts.bSameBoot ? facts.llNowMs : -1, szLine, sizeof szLine);
            std::printf("; its last supervisor (PID %d) %s", static_cast<int>(read.state.pSupervisor), szLine);
        } else if (read.eRead == kYes) {
            // The last supervisor's state, as it left it.
            DescribeState(read.state, facts.bSameBoot ? facts.llNowMs : -1, szLine, sizeof szLine, true);
            std::printf("; its last supervisor (PID %d) was killed or the machine went down while %s",
                        static_cast<int>(read.state.pSupervisor), szLine);
        } else if (read.eRead == kCannotTell) {
            std::printf("; state file %s %s", szStateFile, read.szWhy);
        }
        if (facts.pLeftWorker > 0) {
            std::printf("; worker PID %d still runs without a supervisor", static_cast<int>(facts.pLeftWorker));
        }
        std::printf("\n");
    }
    return StatusCode(facts);
}

// Whether a worker serves: the supervisor runs one now.
bool Ready(const Facts& facts)
{
    return facts.bStateCurrent && facts.read.state.eActivity == kRunningWorker;
}

void Field(const char* szField, long long llValue, bool bKnown = true)
{
    if (bKnown) {
        std::printf("%s=%lld\n", szField, llValue);
    } else {
        std::printf("%s=\n", szField);
    }
}

int PrintFields(const Facts& facts)
{
    const SupervisorState& state = facts.read.state;
    const bool bRecord = facts.read.eRead == kYes;
    const char* aRuns[] = {"no", "yes", "unknown"};
    std::printf("running=%s\n", aRuns[facts.eRuns]);
    std::printf("ready=%s\n", Ready(facts) ? "yes" : "no");
    long long llPid = 0;
    if (facts.eRuns == kYes) {
        llPid = facts.bStateCurrent ? state.pSupervisor : facts.llSupervisor;
    }
    Field("pid", llPid, facts.eRuns == kYes && (facts.bStateCurrent || facts.llSupervisor > 0));
    // The state: the running supervisor's, or the last one's as it left it
    // ("killed": it ended without a word).
    const char* szState = "none";
    if (facts.eRuns != kNo) {
        szState = facts.bStateCurrent ? ActivityWord(state.eActivity) : "unknown";
    } else if (bRecord) {
        szState = HasEnded(state.eActivity) ? ActivityWord(state.eActivity) : "killed";
    }
    std::printf("state=%s\n", szState);
    const bool bShown = bRecord && (facts.bStateCurrent || facts.eRuns == kNo);
    const bool bTimed = bShown && (facts.bStateCurrent || facts.bSameBoot);
    Field("state_for", facts.llNowMs > state.llSinceMs ? (facts.llNowMs - state.llSinceMs) / 1000 : 0, bTimed);
    Field("worker", state.pWorker, bShown && state.pWorker > 0);
    std::printf("pending=%s\n", bShown && state.eActivity == kPausing ? PendingWord(state.ePending) : "none");
    const long long llDueMs = state.llSinceMs + (static_cast<long long>(uPauseSeconds) * 1000);
    Field("pending_in", facts.llNowMs < llDueMs ? (llDueMs - facts.llNowMs + 999) / 1000 : 0,
          bTimed && state.eActivity == kPausing && state.ePending != kNothingPending);
    Field("workers_started", state.iStarted, bShown);
    Field("short_runs", state.iShortRuns, bShown);
    Field("ends_exit_zero", state.iExitedWithZero, bShown);
    Field("ends_exit_other", state.iExitedOtherwise, bShown);
    Field("ends_signal", state.iKilled, bShown);
    Field("ends_asked", state.iAsked, bShown);
    const bool bLast = bShown && state.iEnds > 0;
    const EndRecord& last = state.aEnds[0];
    std::printf("last_end=%s\n", bLast ? EndWord(last.eEnd) : "none");
    Field("last_status", last.iValue, bLast && last.eEnd == kExited);
    Field("last_signal", last.iValue, bLast && last.eEnd == kKilled);
    std::printf("last_cause=%s\n", bLast ? CauseWord(last.eCause) : "");
    Field("last_run_ms", last.llRunMs, bLast);
    Field("last_end_at", last.llWallSeconds, bLast);
    for (int i = 0; bShown && i < state.iEnds; ++i) {
        const EndRecord& end = state.aEnds[i];
        std::printf("end.%d=%lld %s %d %lld %s\n", i + 1, end.llWallSeconds, EndWord(end.eEnd), end.iValue,
                    end.llRunMs, CauseWord(end.eCause));
    }
    Field("left_worker", facts.pLeftWorker, facts.pLeftWorker > 0);
    if (facts.eRuns == kCannotTell) {
        std::printf("why=lock file %s: %s\n", facts.szLockPath, facts.szWhy);
    } else if (facts.read.eRead == kCannotTell) {
        std::printf("why=state file %s %s\n", szStateFile, facts.read.szWhy);
    } else if (facts.eRuns == kYes && facts.read.eRead == kNo && facts.szNoState != nullptr) {
        std::printf("why=no state in %s: %s\n", szStateFile, facts.szNoState);
    }
    return StatusCode(facts);
}

}  // namespace

StatusForm AskedStatus(int argc, char* argv[])
{
    StatusForm eForm = kNoStatus;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--status") == 0 || std::strcmp(argv[i], "--status=line") == 0) {
            eForm = kStatusLine;
        } else if (std::strcmp(argv[i], "--status=fields") == 0) {
            eForm = kStatusFields;
        } else if (std::strcmp(argv[i], "--status=ready") == 0) {
            eForm = kStatusReady;
        }
    }
    return eForm;
}

int ShowStatus(StatusForm eForm)
{
    const Facts facts = Gather();
    if (eForm == kStatusFields) {
        return PrintFields(facts);
    }
    if (eForm == kStatusReady) {
        // A readiness probe's answer: 0 where a worker serves, 1 where the
        // supervisor runs without one (pausing, waiting, stopping), else as
        // --status.
        const int iCode = StatusCode(facts);
        if (iCode == 0 && Ready(facts)) {
            std::printf("ready\n");
            return 0;
        }
        if (iCode == 0) {
            std::printf("not ready\n");
            return 1;
        }
        std::printf("%s\n", iCode == 3 ? "not running" : "unknown");
        return iCode;
    }
    return PrintLine(facts);
}
