#include "plain_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char szSymbolicLink[] = "is a symbolic link";

const char* Problem(const struct stat& status)
{
    if (S_ISLNK(status.st_mode)) {
        return szSymbolicLink;
    }
    if (!S_ISREG(status.st_mode)) {
        return "is not a regular file";
    }
    // Writing to a hard link would overwrite the file it shares.
    if (status.st_nlink != 1) {
        return "has more than one name";
    }
    return nullptr;
}

}  // namespace

int OpenPlainFile(const char* szPath, int iFlags, mode_t mode, struct stat* pStatus, const char** pszReason)
{
    // Look before opening: the open of a FIFO or a device can block, or do
    // something to the device.
    if (lstat(szPath, pStatus) == 0) {
        *pszReason = Problem(*pStatus);
        if (*pszReason != nullptr) {
            errno = 0;
            return -1;
        }
    }
    // The path may change between the look and the open: O_NONBLOCK keeps a
    // FIFO put there in between from stalling us, and the opened file is
    // checked again.
    const int iFd = open(szPath, iFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (iFd < 0 && errno == ELOOP) {
        *pszReason = szSymbolicLink;
        errno = 0;
        return -1;
    }
    if (iFd < 0) {
        *pszReason = std::strerror(errno);
        return -1;
    }
    if (fstat(iFd, pStatus) != 0) {
        *pszReason = std::strerror(errno);
        close(iFd);
        return -1;
    }
    *pszReason = Problem(*pStatus);
    if (*pszReason != nullptr) {
        close(iFd);
        errno = 0;
        return -1;
    }
    return iFd;
}

int OpenPrivateFile(const char* szPath, const char** pszReason)
{
    struct stat status = {};
    const int iFd = OpenPlainFile(szPath, O_RDWR | O_CREAT, 0600, &status, pszReason);
    // Whoever can open the file can lock it, or write it.
    if (iFd >= 0 && (status.st_mode & 077) != 0) {
        fchmod(iFd, 0600);
    }
    return iFd;
}

const char* ReserveInPlace(int iFd, std::size_t uSize)
{
    char aText[1024];
    if (uSize > sizeof aText) {
        return std::strerror(EINVAL);
    }
    const ssize_t iRead = pread(iFd, aText, uSize, 0);
    if (iRead < 0) {
        return std::strerror(errno);
    }
    const auto uRead = static_cast<std::size_t>(iRead);
    if (uRead < uSize) {
        std::memset(aText + uRead, ' ', uSize - uRead);
        aText[uSize - 1] = '\n';
    }
    const ssize_t iWritten = pwrite(iFd, aText, uSize, 0);
    if (iWritten < 0) {
        return std::strerror(errno);
    }
    return static_cast<std::size_t>(iWritten) == uSize ? nullptr : std::strerror(ENOSPC);
}

bool SameFile(const struct stat& first, const struct stat& second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}
