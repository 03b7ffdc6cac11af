#include "lock_table.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/sysmacros.h>

namespace {

// The next word of `*ppAt`, which moves past it, as [*ppWord, end).
const char* NextWord(const char** ppAt)
{
    const char* pWord = *ppAt + std::strspn(*ppAt, " \t");
    *ppAt = pWord + std::strcspn(pWord, " \t\n");
    return pWord;
}

bool WordIs(const char* pWord, const char* pEnd, const char* szExpected)
{
    const auto uLength = static_cast<std::size_t>(pEnd - pWord);
    return uLength == std::strlen(szExpected) && std::strncmp(pWord, szExpected, uLength) == 0;
}

// One line of the table, as "N: [-> ]FAMILY MODE ACCESS PID MAJ:MIN:INODE
// START END". A line with "->" is a process waiting for the lock, not
// holding it.
bool ReadHolder(const char* szLine, const struct stat& file, const char* szFamily, long long* pllHolder)
{
    const char* pAt = std::strchr(szLine, ':');
    if (pAt == nullptr) {
        return false;
    }
    ++pAt;
    const char* pWord = NextWord(&pAt);
    if (!WordIs(pWord, pAt, szFamily)) {
        return false;
    }
    NextWord(&pAt);  // ADVISORY or MANDATORY
    pWord = NextWord(&pAt);
    if (!WordIs(pWord, pAt, "WRITE")) {
        return false;
    }
    char* pEnd = nullptr;
    const long long llPid = std::strtoll(pAt, &pEnd, 10);
    const unsigned long ulMajor = std::strtoul(pEnd, &pEnd, 16);
    if (*pEnd != ':') {
        return false;
    }
    const unsigned long ulMinor = std::strtoul(pEnd + 1, &pEnd, 16);
    if (*pEnd != ':') {
        return false;
    }
    const unsigned long long ullInode = std::strtoull(pEnd + 1, &pEnd, 10);
    if (ulMajor != major(file.st_dev) || ulMinor != minor(file.st_dev) || ullInode != file.st_ino) {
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
