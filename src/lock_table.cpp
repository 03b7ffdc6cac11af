#include "lock_table.h"

#include <cstdio>
#include <cstring>

#include <sys/sysmacros.h>

namespace {

// One line of the table, as "N: [-> ]FAMILY MODE ACCESS PID MAJ:MIN:INODE
// START END". A line with "->" is a process waiting for the lock, not
// holding it.
bool ReadHolder(const char* szLine, const struct stat& file, const char* szFamily, long long* pllHolder)
{
    const char* pAt = std::strchr(szLine, ':');
    if (pAt == nullptr) {
        return false;
    }
    char szKind[16];
    char szMode[16];
    char szAccess[16];
    long long llPid = 0;
    unsigned int uMajor = 0;
    unsigned int uMinor = 0;
    unsigned long long ullInode = 0;
    if (std::sscanf(pAt + 1, " %15s %15s %15s %lld %x:%x:%llu", szKind, szMode, szAccess, &llPid, &uMajor, &uMinor,
                    &ullInode) != 7) {
        return false;
    }
    if (std::strcmp(szKind, szFamily) != 0 || std::strcmp(szAccess, "WRITE") != 0 || uMajor != major(file.st_dev) ||
        uMinor != minor(file.st_dev) || ullInode != file.st_ino) {
        return false;
    }
    *pllHolder = llPid > 0 ? llPid : 0;
    return true;
}

}  // namespace

long long WriteLockHolder(const struct stat& file, LockFamily eFamily)
{
    std::FILE* pTable = std::fopen("/proc/locks", "re");
    if (pTable == nullptr) {
        return -1;
    }
    const char* szFamily = eFamily == kPosixLock ? "POSIX" : "FLOCK";
    long long llHolder = -1;
    char szLine[256];
    while (llHolder < 0 && std::fgets(szLine, sizeof szLine, pTable) != nullptr) {
        ReadHolder(szLine, file, szFamily, &llHolder);
    }
    std::fclose(pTable);
    return llHolder;
}
