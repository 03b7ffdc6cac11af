#include "this_program.h"

#include "config.h"
#include "lock_table.h"
#include "pid_file.h"
#include "worker_record.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The program that the link `szLink` (/proc/ID/exe) names; a file that was
// replaced since the process started is still named, with " (deleted)"
// after it, which is cut off here, and is required with `bDeleted`. A path
// that is no link at all names itself, a file that is in place.
bool ProgramNamedBy(const char* szLink, char (&szTarget)[PATH_MAX], bool bDeleted)
{
    const ssize_t iLength = readlink(szLink, szTarget, sizeof szTarget - 1);
    if (iLength < 0 && errno == EINVAL) {
        std::snprintf(szTarget, sizeof szTarget, "%s", szLink);
        return !bDeleted;
    }
    if (iLength <= 0) {
        return false;
    }
    szTarget[iLength] = '\0';
    constexpr const char szDeleted[] = " (deleted)";
    constexpr std::size_t uDeleted = sizeof szDeleted - 1;
    const auto uLength = static_cast<std::size_t>(iLength);
    const bool bReplaced = uLength > uDeleted && std::strcmp(szTarget + uLength - uDeleted, szDeleted) == 0;
    if (bReplaced) {
        szTarget[uLength - uDeleted] = '\0';
    }
    return bReplaced == bDeleted;
}

// Whether /proc/ID/`szLink` and `szOurs` lead to the same file, by device
// and inode.
bool SameFile(const char* szId, const char* szLink, const char* szOurs)
{
    char szOther[64];
    std::snprintf(szOther, sizeof szOther, "/proc/%s/%s", szId, szLink);
    struct stat other = {};
    struct stat ours = {};
    return stat(szOther, &other) == 0 && stat(szOurs, &ours) == 0 && other.st_dev == ours.st_dev &&
           other.st_ino == ours.st_ino;
}

// Whether the real and effective user of process `szId`, as its /proc
// status names them, are both this process's effective user.
bool OwnedByThisAccount(const char* szId)
{
    char szPath[64];
    std::snprintf(szPath, sizeof szPath, "/proc/%s/status", szId);
    std::FILE* pStatus = std::fopen(szPath, "re");
    if (pStatus == nullptr) {
        return false;
    }
    long long llReal = -1;
    long long llEffective = -1;
    char szLine[256];
    while (std::fgets(szLine, sizeof szLine, pStatus) != nullptr) {
        if (std::strncmp(szLine, "Uid:", 4) == 0) {
            char* pEnd = nullptr;
            llReal = std::strtoll(szLine + 4, &pEnd, 10);
            llEffective = std::strtoll(pEnd, nullptr, 10);
            break;
        }
    }
    std::fclose(pStatus);
    const auto llUs = static_cast<long long>(geteuid());
    return llReal == llUs && llEffective == llUs;
}

}  // namespace

bool RunsThisProgramAsUs(long long llId)
{
    if (!IsProcessId(llId) || llId == getpid()) {
        return false;
    }
    char szId[24];
    std::snprintf(szId, sizeof szId, "%lld", llId);
    if (!OwnedByThisAccount(szId)) {
        return false;
    }
    // The same file: a copy of the program at the same path in another
    // root or mount namespace (another installation, in a container that
    // shares our process ids) is another program.
    if (SameFile(szId, "exe", szThisProgram)) {
        return true;
    }
    // This installation's earlier build, whose file an upgrade replaced:
    // the path that it was run from is ours, as seen from the same root.
    char szLink[64];
    std::snprintf(szLink, sizeof szLink, "/proc/%s/exe", szId);
    char szOther[PATH_MAX];
    char szOurs[PATH_MAX];
    return ProgramNamedBy(szLink, szOther, true) && ProgramNamedBy(szThisProgram, szOurs, false) &&
           std::strcmp(szOther, szOurs) == 0 && SameFile(szId, "root", "/proc/self/root");
}

bool IsEarlierBuildSupervisor(long long llId)
{
    struct stat lockFile = {};
    return RunsThisProgramAsUs(llId) && stat(szQueueLockFile, &lockFile) == 0 &&
           HoldsWriteLock(llId, kFlockLock, &lockFile.st_dev, 1, &lockFile);
}

namespace {

// Whether `llHolder` is a supervisor of this program and account that began
// before this process (or at the same tick, with a lower id).
bool IsOlderSupervisor(long long llHolder)
{
    if (!RunsThisProgramAsUs(llHolder)) {
        return false;
    }
    const unsigned long long ullSelf = ProcessStartTime(getpid());
    const unsigned long long ullHolder = ProcessStartTime(static_cast<pid_t>(llHolder));
    return ullHolder < ullSelf || (ullHolder == ullSelf && llHolder < getpid());
}

// The file systems that hold the two lock files' directories: a lock on a
// file of another (another installation's /run, say) is none of ours.
int LockDevices(dev_t (&aDevices)[2])
{
    int iDevices = 0;
    for (const char* szDirectory : {szLockDirectory, szQueueDirectory}) {
        struct stat directory = {};
        if (stat(szDirectory, &directory) == 0) {
            aDevices[iDevices++] = directory.st_dev;
        }
    }
    return iDevices;
}

// ListSupervisors' findings so far.
struct Found {
    long long aIds[64];
    int iCount = 0;
};
Found found;

void Note(long long llId)
{
    for (int i = 0; i < found.iCount; ++i) {
        if (found.aIds[i] == llId) {
            return;
        }
    }
    if (found.iCount < static_cast<int>(sizeof found.aIds / sizeof found.aIds[0])) {
        found.aIds[found.iCount++] = llId;
    }
}

// Accepts none, so that the whole table is read, and notes each supervisor.
bool NoteSupervisor(long long llHolder)
{
    if (RunsThisProgramAsUs(llHolder)) {
        Note(llHolder);
    }
    return false;
}

bool NoteEarlierBuildSupervisor(long long llHolder)
{
    if (IsEarlierBuildSupervisor(llHolder)) {
        Note(llHolder);
    }
    return false;
}

}  // namespace

long long SupervisorHoldingALock(bool bOlderOnly)
{
    dev_t aDevices[2];
    const int iDevices = LockDevices(aDevices);
    // Each holder is judged as the table is read: any number of other
    // processes' locks on those file systems hide none of ours.
    return AcceptedWriteLockHolder(kPosixLock, aDevices, iDevices, bOlderOnly ? IsOlderSupervisor : RunsThisProgramAsUs);
}

int ListSupervisors(long long* aIds, int iMax)
{
    found.iCount = 0;
    dev_t aDevices[2];
    const int iDevices = LockDevices(aDevices);
    // A read lock is a launcher's, which judges the PID file: it is about
    // to start a supervisor, and a stop must reach it too. The PID file
    // itself names no one: the queue's account can write any id there.
    AcceptedLockHolder(kPosixLock, true, aDevices, iDevices, NoteSupervisor);
    AcceptedWriteLockHolder(kFlockLock, aDevices, iDevices, NoteEarlierBuildSupervisor);
    const int iCount = found.iCount < iMax ? found.iCount : iMax;
    for (int i = 0; i < iCount; ++i) {
        aIds[i] = found.aIds[i];
    }
    return iCount;
}
