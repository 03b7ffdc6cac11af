#include "lock_table.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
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

// Parses a write lock of `szFamily`, or with `bReadToo` a read lock too.
bool ReadWriteLock(const char* szLine, const char* szFamily, TableLine* pLine, bool bReadToo = false)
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
    if (!WordIs(pWord, pAt, "WRITE") && !(bReadToo && WordIs(pWord, pAt, "READ"))) {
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

namespace {

constexpr unsigned long long ullHashStart = 14695981039346656037ULL;

void HashLine(const char* szLine, unsigned long long* pullHash)
{
    for (const char* pAt = szLine; *pAt != '\0'; ++pAt) {
        *pullHash = (*pullHash ^ static_cast<unsigned char>(*pAt)) * 1099511628211ULL;
    }
}

// One reading of the table for `file`'s write lock: its holder, or -1, and
// a hash of all that was read. Returns false where the table cannot be read.
bool ReadHolderOnce(const struct stat& file, LockFamily eFamily, long long* pllHolder, unsigned long long* pullHash)
{
    *pllHolder = -1;
    *pullHash = ullHashStart;
    std::FILE* pTable = std::fopen("/proc/locks", "re");
    if (pTable == nullptr) {
        return false;
    }
    char szLine[256];
    while (*pllHolder < 0 && std::fgets(szLine, sizeof szLine, pTable) != nullptr) {
        HashLine(szLine, pullHash);
        TableLine line;
        if (ReadWriteLock(szLine, FamilyName(eFamily), &line) && line.ulMajor == major(file.st_dev) &&
            line.ulMinor == minor(file.st_dev) && line.ullInode == file.st_ino) {
            *pllHolder = line.llPid;
        }
    }
    std::fclose(pTable);
    return true;
}

}  // namespace

long long WriteLockHolder(const struct stat& file, LockFamily eFamily)
{
    // Locks that come and go meanwhile may shift the one sought out of a
    // reading: one that finds none is trusted only once another agrees.
    unsigned long long ullBefore = 0;
    long long llHolder = -1;
    for (int iReading = 0; iReading < 8; ++iReading) {
        unsigned long long ullHash = 0;
        if (!ReadHolderOnce(file, eFamily, &llHolder, &ullHash)) {
            return kTableUnreadable;
        }
        if (llHolder >= 0 || (iReading > 0 && ullHash == ullBefore)) {
            return llHolder;
        }
        ullBefore = ullHash;
    }
    return llHolder;
}

namespace {

// One reading of the table: the holder found, or 0, and a hash of all that
// was read, which tells two readings apart.
long long ReadTableOnce(LockFamily eFamily, bool bReadToo, const dev_t* aDevices, int iDevices,
                        bool (*pAccept)(long long llHolder), unsigned long long* pullHash)
{
    *pullHash = ullHashStart;
    std::FILE* pTable = std::fopen("/proc/locks", "re");
    if (pTable == nullptr) {
        return 0;
    }
    long long llAccepted = 0;
    char szLine[256];
    while (llAccepted == 0 && std::fgets(szLine, sizeof szLine, pTable) != nullptr) {
        HashLine(szLine, pullHash);
        TableLine line;
        if (!ReadWriteLock(szLine, FamilyName(eFamily), &line, bReadToo) || line.llPid <= 0) {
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

}  // namespace

long long AcceptedWriteLockHolder(LockFamily eFamily, const dev_t* aDevices, int iDevices,
                                  bool (*pAccept)(long long llHolder))
{
    return AcceptedLockHolder(eFamily, false, aDevices, iDevices, pAccept);
}

long long AcceptedLockHolder(LockFamily eFamily, bool bReadToo, const dev_t* aDevices, int iDevices,
                             bool (*pAccept)(long long llHolder))
{
    unsigned long long ullBefore = 0;
    for (int iReading = 0; iReading < 8; ++iReading) {
        unsigned long long ullHash = 0;
        const long long llAccepted = ReadTableOnce(eFamily, bReadToo, aDevices, iDevices, pAccept, &ullHash);
        if (llAccepted != 0 || (iReading > 0 && ullHash == ullBefore)) {
            return llAccepted;
        }
        ullBefore = ullHash;
    }
    return 0;
}

bool HoldsWriteLock(long long llProcess, LockFamily eFamily, const dev_t* aDevices, int iDevices,
                    const struct stat* pFile)
{
    char szPath[64];
    std::snprintf(szPath, sizeof szPath, "/proc/%lld/fdinfo", llProcess);
    DIR* pDir = opendir(szPath);
    if (pDir == nullptr) {
        return false;
    }
    bool bHolds = false;
    while (const dirent* pEntry = bHolds ? nullptr : readdir(pDir)) {
        if (pEntry->d_name[0] == '.') {
            continue;
        }
        char szInfo[64 + sizeof pEntry->d_name];
        std::snprintf(szInfo, sizeof szInfo, "/proc/%lld/fdinfo/%s", llProcess, pEntry->d_name);
        std::FILE* pInfo = std::fopen(szInfo, "re");
        char szLine[256];
        while (!bHolds && pInfo != nullptr && std::fgets(szLine, sizeof szLine, pInfo) != nullptr) {
            // "lock:\t" and a line as the table would state it: a lock taken
            // through this descriptor, which the process holds.
            TableLine line;
            if (std::strncmp(szLine, "lock:", 5) != 0 || !ReadWriteLock(szLine + 5, FamilyName(eFamily), &line)) {
                continue;
            }
            for (int i = 0; i < iDevices; ++i) {
                bHolds = bHolds || (line.ulMajor == major(aDevices[i]) && line.ulMinor == minor(aDevices[i]) &&
                                    (pFile == nullptr || line.ullInode == pFile->st_ino));
            }
        }
        if (pInfo != nullptr) {
            std::fclose(pInfo);
        }
    }
    closedir(pDir);
    return bHolds;
}
