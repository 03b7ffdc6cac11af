/*
 * Works the worker lock with open file description locks, which belong to the opening of the file
 * and not to the process.
 */
#include "worker_lock.h"

#include "config.h"
#include "plain_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

flock WholeFile(short sType)
{
    // With l_start and l_len left 0 the range runs to the end of the file however it grows, and
    // the F_OFD_ commands need l_pid 0.
    flock range = {};
    range.l_type = sType;
    range.l_whence = SEEK_SET;
    return range;
}

}  // namespace

int OpenWorkerLock()
{
    const char* szReason = nullptr;
    const int iFd = OpenPrivateFile(szWorkerLockFile, &szReason);
    struct stat file = {};
    if (iFd >= 0 && (fstat(iFd, &file) != 0 || file.st_uid != geteuid())) {
        close(iFd);
        return -1;
    }
    return iFd;
}

Answer WorkerLockHeldElsewhere(int iFd, const char** pszReason)
{
    flock range = WholeFile(F_WRLCK);
    if (fcntl(iFd, F_OFD_GETLK, &range) != 0) {
        *pszReason = std::strerror(errno);
        return kCannotTell;
    }
    return range.l_type == F_UNLCK ? kNo : kYes;
}

bool TakeWorkerLock(int iFd)
{
    flock range = WholeFile(F_WRLCK);
    return fcntl(iFd, F_OFD_SETLK, &range) == 0;
}
