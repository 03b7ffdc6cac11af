#include "pid_file.h"

#include "config.h"

#include <cerrno>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// A lock taken through one name is worthless if the name has since been
// deleted or given to another file.
bool NamesSameFile(int iFd)
{
    struct stat fileStatus = {};
    struct stat pathStatus = {};
    return fstat(iFd, &fileStatus) == 0 && stat(szPidFile, &pathStatus) == 0 &&
           fileStatus.st_dev == pathStatus.st_dev && fileStatus.st_ino == pathStatus.st_ino;
}

}  // namespace

bool ReadPidFile(long long* pllId)
{
    FILE* pFile = std::fopen(szPidFile, "re");
    if (pFile == nullptr) {
        return false;
    }
    int c = std::getc(pFile);
    while (IsSpace(c)) {
        c = std::getc(pFile);
    }
    const bool bNegative = c == '-';
    if (c == '-' || c == '+') {
        c = std::getc(pFile);
    }
    const bool bNumber = IsDigit(c);
    long long llValue = 0;
    for (; IsDigit(c); c = std::getc(pFile)) {
        // Saturate just past the largest id: the value is out of range
        // whatever digits follow.
        if (llValue <= llPidMax) {
            llValue = llValue * 10 + (c - '0');
        }
    }
    std::fclose(pFile);
    if (bNumber) {
        *pllId = bNegative ? -llValue : llValue;
    }
    return bNumber;
}

bool IsProcessId(long long llId)
{
    return llId > 0 && llId <= llPidMax;
}

void DeleteStalePidFile()
{
    const int iFd = open(szPidFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (iFd < 0) {
        return;
    }
    if (flock(iFd, LOCK_EX | LOCK_NB) == 0 && NamesSameFile(iFd)) {
        unlink(szPidFile);
    }
    close(iFd);
}

int LockPidFile()
{
    for (;;) {
        // Not truncated on open: the file may belong to a running supervisor
        // until the lock says otherwise.
        const int iFd = open(szPidFile, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (iFd < 0) {
            return -1;
        }
        if (flock(iFd, LOCK_EX | LOCK_NB) != 0) {
            const int iError = errno;
            close(iFd);
            errno = iError;
            return -1;
        }
        if (NamesSameFile(iFd)) {
            return iFd;
        }
        // The supervisor that held the lock deleted the file on its way out,
        // or a launcher deleted it as stale: lock the file that now stands there.
        close(iFd);
    }
}

bool WritePidFile(int iPidFile)
{
    char szId[24];
    const int iLength = std::snprintf(szId, sizeof szId, "%d", static_cast<int>(getpid()));
    return ftruncate(iPidFile, 0) == 0 && write(iPidFile, szId, static_cast<size_t>(iLength)) == iLength;
}
