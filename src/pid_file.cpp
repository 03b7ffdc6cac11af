#include "pid_file.h"

#include "config.h"
#include "plain_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr long long llPidMax = std::numeric_limits<pid_t>::max();

bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

// No more of the file is read than a process id can take, with some white
// space and a sign before it: a huge file must not keep the launcher, and
// the read lock that it holds meanwhile, for long.
constexpr int iReadMax = 64;

bool ScanId(FILE* pFile, long long* pllId)
{
    int iLeft = iReadMax;
    const auto next = [&] { return iLeft-- > 0 ? std::getc(pFile) : EOF; };
    int c = next();
    while (IsSpace(c)) {
        c = next();
    }
    const bool bNegative = c == '-';
    if (c == '-' || c == '+') {
        c = next();
    }
    const bool bNumber = IsDigit(c);
    long long llValue = 0;
    for (; IsDigit(c); c = next()) {
        // Saturate just past the largest id: the value is out of range
        // whatever digits follow.
        if (llValue <= llPidMax) {
            llValue = llValue * 10 + (c - '0');
        }
    }
    if (bNumber) {
        *pllId = bNegative ? -llValue : llValue;
    }
    return bNumber;
}

}  // namespace

bool ReadPidFile(long long* pllId, struct stat* pFile)
{
    const char* szReason = nullptr;
    const int iFd = OpenPlainFile(szPidFile, O_RDONLY, 0, pFile, &szReason);
    if (iFd < 0) {
        return false;
    }
    FILE* pStream = fdopen(iFd, "r");
    if (pStream == nullptr) {
        close(iFd);
        return false;
    }
    const bool bNumber = ScanId(pStream, pllId);
    std::fclose(pStream);
    return bNumber;
}

bool IsProcessId(long long llId)
{
    return llId > 0 && llId <= llPidMax;
}

void DeleteStalePidFile(const struct stat& file)
{
    struct stat now = {};
    if (lstat(szPidFile, &now) == 0 && SameFile(now, file)) {
        unlink(szPidFile);
    }
}

const char* WritePidFile(struct stat* pWritten)
{
    const char* szReason = nullptr;
    const int iFd = OpenPlainFile(szPidFile, O_WRONLY | O_CREAT, 0644, pWritten, &szReason);
    if (iFd < 0) {
        return szReason;
    }
    char szId[24];
    const int iLength = std::snprintf(szId, sizeof szId, "%d", static_cast<int>(getpid()));
    // A file left by something else may be writable by anyone, who could
    // then choose the process that a stop by PID file signals as root.
    constexpr mode_t uOthersWrite = S_IWGRP | S_IWOTH;
    const bool bPrivate = (pWritten->st_mode & uOthersWrite) == 0 ||
                          fchmod(iFd, pWritten->st_mode & ~uOthersWrite & 07777) == 0;
    const bool bEmptied = bPrivate && ftruncate(iFd, 0) == 0;
    const bool bWritten = bEmptied && write(iFd, szId, static_cast<size_t>(iLength)) == iLength;
    const int iError = errno;
    close(iFd);
    if (bWritten) {
        return nullptr;
    }
    // A part of an id (a full disk) could name some other process.
    if (bEmptied) {
        unlink(szPidFile);
    }
    return std::strerror(iError);
}

void DeletePidFile(const struct stat& written)
{
    long long llId = 0;
    struct stat now = {};
    if (ReadPidFile(&llId, &now) && SameFile(now, written) && llId == getpid()) {
        unlink(szPidFile);
    }
}
