#include "this_program.h"

#include "config.h"
#include "lock_table.h"
#include "pid_file.h"
#include "worker_record.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The program that `szProcess` ("self", or an id) runs, as its /proc entry
// names it; a file that was replaced since it started is still named, with
// " (deleted)" after it, which is cut off here.
bool ExecutableOf(const char* szProcess, char (&szTarget)[PATH_MAX])
{
    char szPath[64];
    std::snprintf(szPath, sizeof szPath, "/proc/%s/exe", szProcess);
    const ssize_t iLength = readlink(szPath, szTarget, sizeof szTarget - 1);
    if (iLength <= 0) {
        return false;
    }
    szTarget[iLength] = '\0';
    constexpr const char szDeleted[] = " (deleted)";
    constexpr std::size_t uDeleted = sizeof szDeleted - 1;
    const auto uLength = static_cast<std::size_t>(iLength);
    if (uLength > uDeleted && std::strcmp(szTarget + uLength - uDeleted, szDeleted) == 0) {
        szTarget[uLength - uDeleted] = '\0';
    }
    return true;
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
    char szOther[PATH_MAX];
    char szSelf[PATH_MAX];
    return OwnedByThisAccount(szId) && ExecutableOf(szId, szOther) && ExecutableOf("self", szSelf) &&
           std::strcmp(szOther, szSelf) == 0;
}

bool IsEarlierBuildSupervisor(long long llId)
{
    struct stat lockFile = {};
    return RunsThisProgramAsUs(llId) && stat(szQueueLockFile, &lockFile) == 0 &&
           WriteLockHolder(lockFile, kFlockLock) == llId;
}

long long SupervisorHoldingALock(bool bOlderOnly)
{
    // The file systems that hold the two lock files' directories: a lock on
    // a file of another (another installation's /run, say) is none of ours.
    dev_t aDevices[2];
    int iDevices = 0;
    for (const char* szDirectory : {szLockDirectory, szQueueDirectory}) {
        struct stat directory = {};
        if (stat(szDirectory, &directory) == 0) {
            aDevices[iDevices++] = directory.st_dev;
        }
    }
    long long allHolders[64];
    const int iHolders = WriteLockHolders(kPosixLock, aDevices, iDevices, allHolders, 64);
    const unsigned long long ullSelf = ProcessStartTime(getpid());
    for (int i = 0; i < iHolders; ++i) {
        const long long llHolder = allHolders[i];
        if (!RunsThisProgramAsUs(llHolder)) {
            continue;
        }
        const unsigned long long ullHolder = ProcessStartTime(static_cast<pid_t>(llHolder));
        const bool bOlder = ullHolder < ullSelf || (ullHolder == ullSelf && llHolder < getpid());
        if (!bOlderOnly || bOlder) {
            return llHolder;
        }
    }
    return 0;
}
