#include "status_query.h"

#include "config.h"
#include "lock_table.h"
#include "monotonic_clock.h"
#include "plain_file.h"
#include "supervisor_state.h"
#include "this_program.h"
#include "worker_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char szName[] = "zevuzizu-watchdog";

int CannotTell(const char* szWhy)
{
    std::printf("%s: cannot tell whether it runs: state file %s %s\n", szName, szStateFile, szWhy);
    return 4;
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

// Whether the supervisor that the state names runs now: a process with its
// id that began when it did, in the same boot. A container's manager may
// show its processes a boot id of its own (systemd-nspawn does) where a
// unit's sandbox shows the kernel's: a supervisor whose boot reads
// otherwise proves itself by holding the lock in /run.
bool SupervisorRuns(const SupervisorState& state)
{
    if (ProcessStartTime(state.pSupervisor) != state.ullSupervisorStart) {
        return false;
    }
    char szBoot[40];
    ReadBootId(szBoot);
    if (szBoot[0] != '\0' && std::strcmp(szBoot, state.szBoot) == 0) {
        return true;
    }
    struct stat lock = {};
    return stat(szLockFile, &lock) == 0 && WriteLockHolder(lock, kPosixLock) == state.pSupervisor;
}

// Where no state is kept (a supervisor that could not use /run, or one of
// an earlier build through an upgrade), a supervisor of this account that
// holds its lock still runs.
int ShowWithoutState()
{
    const long long llSupervisor = SupervisorHoldingALock(false);
    if (llSupervisor > 0) {
        std::printf("%s is running (PID %lld); it keeps no state in %s\n", szName, llSupervisor, szStateFile);
        return 0;
    }
    std::printf("%s is not running\n", szName);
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
    struct stat file = {};
    const char* szReason = nullptr;
    const int iFd = OpenPlainFile(szStateFile, O_RDONLY, 0, &file, &szReason);
    if (iFd < 0 && errno == ENOENT) {
        return ShowWithoutState();
    }
    if (iFd < 0) {
        return CannotTell(szReason);
    }
    // Only root, or this account where it runs its own, can have put it
    // there; what another account left tells nothing.
    char aRecord[uStateRecordSize];
    SupervisorState state;
    const bool bTrusted = file.st_uid == 0 || file.st_uid == geteuid();
    const bool bRecord = bTrusted && file.st_size == static_cast<off_t>(uStateRecordSize) &&
                         ReadRecord(iFd, aRecord) && ParseStateRecord(aRecord, sizeof aRecord, &state);
    close(iFd);
    if (!bTrusted) {
        return CannotTell("belongs to another account");
    }
    if (!bRecord) {
        return CannotTell("holds no state record");
    }
    char szLine[512];
    const bool bRuns = SupervisorRuns(state);
    if (bRuns && !HasEnded(state.eActivity)) {
        DescribeState(state, MonotonicMs(), szLine, sizeof szLine);
        std::printf("%s is running (PID %d): %s\n", szName, static_cast<int>(state.pSupervisor), szLine);
        return 0;
    }
    // The last supervisor's state, as it left it.
    DescribeState(state, -1, szLine, sizeof szLine);
    if (HasEnded(state.eActivity)) {
        std::printf("%s is not running; its last supervisor (PID %d) %s\n", szName,
                    static_cast<int>(state.pSupervisor), szLine);
    } else {
        std::printf("%s is not running; its last supervisor (PID %d) was killed or the machine went down while %s\n",
                    szName, static_cast<int>(state.pSupervisor), szLine);
    }
    return 3;
}
