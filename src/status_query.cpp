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
// that agree are one record, not parts of two.
bool ReadRecord(int iFd, char (&aRecord)[uStateRecordSize])
{
    for (int iTry = 0; iTry < 5; ++iTry) {
        char aFirst[uStateRecordSize + 1];
        char aSecond[uStateRecordSize + 1];
        const ssize_t iFirst = pread(iFd, aFirst, sizeof aFirst, 0);
        const ssize_t iSecond = pread(iFd, aSecond, sizeof aSecond, 0);
        if (iFirst != static_cast<ssize_t>(uStateRecordSize)) {
            return false;
        }
        if (iSecond == iFirst && std::memcmp(aFirst, aSecond, uStateRecordSize) == 0) {
            std::memcpy(aRecord, aFirst, uStateRecordSize);
            return true;
        }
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
    char aRecord[uStateRecordSize];
    const bool bTrusted = file.st_uid == 0 || file.st_uid == geteuid();
    const bool bRecord = bTrusted && file.st_size == static_cast<off_t>(uStateRecordSize) &&
                         ReadRecord(iFd, aRecord) && ParseStateRecord(aRecord, sizeof aRecord, &read.state);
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

void PrintRunning(long long llSupervisor)
{
    if (llSupervisor > 0) {
        std::printf("%s is running (PID %lld)", szName, llSupervisor);
    } else {
        std::printf("%s is running (in another PID namespace)", szName);
    }
}

int ShowRunning(long long llSupervisor, const StateRead& read)
{
    char szLine[512];
    if (read.eRead == kYes && !HasEnded(read.state.eActivity) && IsStateOf(read.state, llSupervisor)) {
        DescribeState(read.state, MonotonicMs(), szLine, sizeof szLine);
        std::printf("%s is running (PID %d): %s\n", szName, static_cast<int>(read.state.pSupervisor), szLine);
        return 0;
    }
    PrintRunning(llSupervisor);
    if (read.eRead == kNo) {
        std::printf("; it keeps no state in %s\n", szStateFile);
    } else if (read.eRead == kCannotTell) {
        std::printf("; its state cannot be read: state file %s %s\n", szStateFile, read.szWhy);
    } else {
        std::printf("; the state in %s is an earlier supervisor's\n", szStateFile);
    }
    return 0;
}

// The worker that a killed supervisor left, while it runs, where the
// records can be read (by root).
void PrintLeftWorker()
{
    WorkerRecord record;
    int iPidFd = -1;
    if (FindRunningWorkerRecordedInRun(&record, &iPidFd) == kYes) {
        std::printf("; worker PID %d still runs without a supervisor", static_cast<int>(record.pWorker));
    }
    if (iPidFd >= 0) {
        close(iPidFd);
    }
}

int ShowNotRunning(const StateRead& read)
{
    char szLine[512];
    std::printf("%s is not running", szName);
    if (read.eRead == kYes) {
        // The last supervisor's state, as it left it.
        DescribeState(read.state, -1, szLine, sizeof szLine);
        if (HasEnded(read.state.eActivity)) {
            std::printf("; its last supervisor (PID %d) %s", static_cast<int>(read.state.pSupervisor), szLine);
        } else {
            std::printf("; its last supervisor (PID %d) was killed or the machine went down while %s",
                        static_cast<int>(read.state.pSupervisor), szLine);
        }
    } else if (read.eRead == kCannotTell) {
        std::printf("; state file %s %s", szStateFile, read.szWhy);
    }
    PrintLeftWorker();
    std::printf("\n");
    return 3;
}

}  // namespace

bool AsksForStatus(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--status") == 0) {
            return true;
        }
    }
    return false;
}

int ShowStatus()
{
    const StateRead read = ReadState();
    // The state's writer holds its lock as long as it runs: that answers,
    // where the locks that the launcher asks cannot be seen (root's, from a
    // PID namespace whose lock table leaves them out).
    if (read.eLocked == kYes) {
        return ShowRunning(read.llLocker, read);
    }
    RunningInstance found;
    JudgeRunningInstance(true, &found);
    // A lock that only the table could show, from a PID namespace whose
    // table may leave it out, was not seen free: unless it is the lock in
    // /run, whose holder would hold the state's lock too, and that is free.
    const bool bUnseen = found.lock.szUnseen != nullptr &&
                         !(std::strcmp(found.lock.szUnseen, szLockFile) == 0 && read.eLocked == kNo);
    if (found.eRuns == kNo && bUnseen) {
        found.eRuns = kCannotTell;
        found.lock.szPath = found.lock.szUnseen;
        found.szWhy = "the kernel's lock table leaves out other PID namespaces' locks";
    }
    if (found.eRuns == kYes) {
        return ShowRunning(found.llSupervisor, read);
    }
    if (found.eRuns == kNo) {
        return ShowNotRunning(read);
    }
    if (read.eRead == kYes && !HasEnded(read.state.eActivity) && StateProvesItsSupervisor(read.state)) {
        return ShowRunning(read.state.pSupervisor, read);
    }
    std::printf("%s: cannot tell whether it runs: lock file %s: %s\n", szName, found.lock.szPath,
                found.szWhy != nullptr ? found.szWhy : "cannot be read");
    return 4;
}
