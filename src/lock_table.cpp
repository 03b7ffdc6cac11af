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

// A lock as one line of the table states it: "N: [-> ]FAMILY MODE ACCESS
// PID MAJ:MIN:INODE START END". A line with "->" is a process waiting for
// the lock, not holding it, and does not parse.
struct TableLine {
    long long llPid = 0;  // 0 where the holder lies outside this PID namespace
    unsigned long ulMajor = 0;
    unsigned long ulMinor = 0;
    unsigned long long ullInode = 0;
};

// Parses a write lock of `szFamily`.
bool ReadWriteLock(const char* szLine, const char* szFamily, TableLine* pLine)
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
    pLine->ulMajor = std::strtoul(pEnd, &pEnd, 16);
    if (*pEnd != ':') {
        return false;
    }
    pLine->ulMinor = std::strtoul(pEnd + 1, &pEnd, 16);
    if (*pEnd != ':') {
        return false;
    }
    pLine->ullInode = std::strtoull(pEnd + 1, &pEnd, 10);
    pLine->llPid = llPid > 0 ? llPid : 0;
    return true;
}

const char* FamilyName(LockFamily eFamily)
{
    return eFamily == kPosixLock ? "POSIX" : "FLOCK";
}

}  // namespace

long long WriteLockHolder(const struct stat& file, LockFamily eFamily)
{
    std::FILE* pTable = std::fopen("/proc/locks", "re");
    if (pTable == nullptr) {
        return -1;
    }
    long long llHolder = -1;
    char szLine[256];
    while (llHolder < 0 && std::fgets(szLine, sizeof szLine, pTable) != nullptr) {
        TableLine line;
        if (ReadWriteLock(szLine, FamilyName(eFamily), &line) && line.ulMajor == major(file.st_dev) &&
            line.ulMinor == minor(file.st_dev) && line.ullInode == file.st_ino) {
            llHolder = line.llPid;
        }
    }
    std::fclose(pTable);
    return llHolder;
}

long long AcceptedWriteLockHolder(LockFamily eFamily, const dev_t* aDevices, int iDevices,
                                  bool (*pAccept)(long long llHolder))
{
    std::FILE* pTable = std::fopen("/proc/locks", "re");
    if (pTable == nullptr) {
        return 0;
    }
    long long llAccepted = 0;
    char szLine[256];
    while (llAccepted == 0 && std::fgets(szLine, sizeof szLine, pTable) != nullptr) {
        TableLine line;
        if (!ReadWriteLock(szLine, FamilyName(eFamily), &line) || line.llPid <= 0) {
            continue;
        }
        for (int i = 0; i < iDevices; ++i) {
            if (line.ulMajor == major(aDevices[i]) && line.ulMinor == minor(aDevices[i])) {
                llAccepted = pAccept(line.llPid) ? line.llPid : 0;
                break;
            }
        }
    }
    std::fclose(pTable);
    return llAccepted;
}
