#include "instance_lock.h"

#include "config.h"
#include "lock_table.h"
#include "pid_namespace.h"
#include "plain_file.h"
#include "this_program.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A launcher holds its read lock for a moment only: one that is still held
// after this long (a launcher stopped by a terminal, say) fails the start.
constexpr int iReadLockTries = 2000;
constexpr timespec readLockRetry = {0, 1'000'000L};

// Why `szDirectory` is not a directory that only root, or this process's
// user, can write, or nullptr. `szWhy` receives the reason.
const char* UnsafeDirectory(const char* szDirectory, char (&szWhy)[PATH_MAX + 64])
{
    struct stat dir = {};
    const char* szProblem = nullptr;
    if (lstat(szDirectory, &dir) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISDIR(dir.st_mode)) {
        szProblem = "is not a directory";
    } else if (dir.st_uid != 0 && dir.st_uid != geteuid()) {
        szProblem = "belongs to another account";
    } else if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        szProblem = "is writable by other accounts";
    } else {
        return nullptr;
    }
    std::snprintf(szWhy, sizeof szWhy, "%s %s", szDirectory, szProblem);
    return szWhy;
}

// Why /run is not a directory that only root and this process's user can
// write, or nullptr. A symbolic link is judged by what it resolves to: each
// directory on the way there, below the root directory, must be safe.
const char* UnprotectedBecause()
{
    static char szWhy[PATH_MAX + 64];
    char szResolved[PATH_MAX];
    if (realpath(szLockDirectory, szResolved) == nullptr) {
        return std::strerror(errno);
    }
    for (char* pSlash = std::strchr(szResolved + 1, '/');; pSlash = std::strchr(pSlash + 1, '/')) {
        if (pSlash != nullptr) {
            *pSlash = '\0';
        }
        const char* szProblem = UnsafeDirectory(szResolved, szWhy);
        if (szProblem != nullptr || pSlash == nullptr) {
            return szProblem;
        }
        *pSlash = '/';
    }
}

// Failures that say the place cannot hold a lock file at all, rather than
// that this attempt failed.
bool NoPlaceForIt(int iError)
{
    return iError == ENOENT || iError == EROFS;
}

// The lock in a protected /run that this account cannot open belongs to
// another account (root's, to a launcher run by any other): it is no
// reason to take a lock of this account's own beside the PID file. Whether
// it is held, the kernel's lock table tells any account.
LockResult ForeignLock(InstanceLock* pLock)
{
    struct stat file = {};
    const long long llHolder = stat(szLockFile, &file) == 0 ? WriteLockHolder(file, kPosixLock) : kTableUnreadable;
    if (llHolder < 0) {
        return kLockFailed;
    }
    pLock->pHolder = static_cast<pid_t>(llHolder);
    return kLockHeld;
}

// Opens the lock file in /run, or where that cannot be used, the one in the
// queue directory. Returns the descriptor, or -1 with *peFailure set.
int OpenEitherLockFile(InstanceLock* pLock, LockResult* peFailure)
{
    *peFailure = kLockFailed;
    pLock->szPath = szLockFile;
    pLock->szUnprotected = UnprotectedBecause();
    if (pLock->szUnprotected == nullptr) {
        const int iFd = OpenPrivateFile(szLockFile, &pLock->szReason);
        if (iFd >= 0) {
            return iFd;
        }
        if (errno == EACCES || errno == EPERM) {
            *peFailure = ForeignLock(pLock);
            return -1;
        }
        // Something at the path that is not a plain file (errno 0), or a
        // passing failure, must not send this supervisor to another lock
        // than the one that its peers hold.
        if (!NoPlaceForIt(errno)) {
            return -1;
        }
        pLock->szUnprotected = pLock->szReason;
    }
    pLock->szPath = szQueueLockFile;
    const int iFd = OpenPrivateFile(szQueueLockFile, &pLock->szReason);
    if (iFd < 0 && (errno == ENOENT || errno == EROFS)) {
        *peFailure = kLockMissing;
    }
    return iFd;
}

flock WholeFile(short sType)
{
    flock range = {};
    range.l_type = sType;
    range.l_whence = SEEK_SET;
    return range;
}

// Takes a lock of `sType` on `iFd` without waiting for a write lock; a read
// lock that stands in the way of a write lock is waited for, briefly.
LockResult TakeLock(int iFd, short sType, InstanceLock* pLock)
{
    int iError = EAGAIN;
    for (int iTry = 0; iTry < iReadLockTries; ++iTry) {
        flock range = WholeFile(sType);
        if (fcntl(iFd, F_SETLK, &range) == 0) {
            pLock->iFd = iFd;
            return kLockTaken;
        }
        iError = errno;
        if (iError != EAGAIN && iError != EACCES) {
            break;
        }
        // Who stands in the way: it may have let go meanwhile.
        range = WholeFile(sType);
        if (fcntl(iFd, F_GETLK, &range) != 0) {
            iError = errno;
            break;
        }
        if (range.l_type == F_WRLCK) {
            // A holder in another PID namespace comes back as 0.
            pLock->pHolder = range.l_pid > 0 ? range.l_pid : 0;
            close(iFd);
            return kLockHeld;
        }
        if (range.l_type == F_RDLCK) {
            nanosleep(&readLockRetry, nullptr);
        }
    }
    pLock->szReason = std::strerror(iError);
    close(iFd);
    return kLockFailed;
}

// Whether the queue's lock file `iFd` is one that no other account can
// have locked for writing: this account's (root's, for a root supervisor),
// and open to no one else. The queue directory is the server account's,
// which may put a file of its own in its place and lock that.
bool OnlyThisAccountCanLock(int iFd)
{
    struct stat file = {};
    return fstat(iFd, &file) == 0 && file.st_uid == geteuid() && (file.st_mode & 077) == 0;
}

// Takes a write lock on `iFd` at once, or says who holds one.
LockResult TakeLockAtOnce(int iFd, InstanceLock* pLock)
{
    flock range = WholeFile(F_WRLCK);
    if (fcntl(iFd, F_SETLK, &range) == 0) {
        pLock->iFd = iFd;
        return kLockTaken;
    }
    range = WholeFile(F_WRLCK);
    const bool bWriter = fcntl(iFd, F_GETLK, &range) == 0 && range.l_type == F_WRLCK;
    pLock->pHolder = bWriter && range.l_pid > 0 ? range.l_pid : 0;
    close(iFd);
    return bWriter ? kLockHeld : kLockFailed;
}

// Before the lock in /run, a supervisor takes the one beside the PID file
// too, which every supervisor of this installation takes first, whichever
// lock file it then holds: two that hold different ones (a /run judged
// otherwise between their starts, a lock file in /run that was deleted and
// made anew, or two containers, each with a /run of its own, that share
// the queue) cannot both take it, and whichever does not gives way. The
// queue is the unit: a write lock on this account's own file there, which
// no other account can have taken, means that the queue has its
// supervisor, whoever holds it, also where its holder cannot be named (in
// another PID namespace). A file that another account put there holds
// nothing up: its locks, read or write, are passed over at once, unless a
// supervisor of ours holds it; nor does a file that cannot be had, and the
// lock in /run then decides, as it did. Returns kLockHeld, with the holder
// named where it can be, where the queue has its supervisor.
LockResult TakeQueueLockFirst(InstanceLock* pLock)
{
    InstanceLock queue;
    const int iFd = OpenPrivateFile(szQueueLockFile, &queue.szReason);
    if (iFd < 0) {
        return kLockTaken;
    }
    const bool bOurs = OnlyThisAccountCanLock(iFd);
    const LockResult eQueue = bOurs ? TakeLock(iFd, F_WRLCK, &queue) : TakeLockAtOnce(iFd, &queue);
    if (eQueue == kLockTaken) {
        pLock->iQueueFd = queue.iFd;
        return kLockTaken;
    }
    const bool bSupervisor = queue.pHolder > 0 && RunsThisProgramAsUs(queue.pHolder);
    if (eQueue == kLockHeld && (bOurs || bSupervisor)) {
        pLock->pHolder = bSupervisor ? queue.pHolder : 0;
        return kLockHeld;
    }
    return kLockTaken;
}

// Whether the queue has a supervisor, as TakeQueueLockFirst would judge it.
// A launcher that found the lock in /run free (a /run of its own
// container's) then leaves the PID file alone, which names the supervisor
// that holds the queue's lock. Where the queue's lock file is this
// account's own, the launcher holds a read lock on it (pLock->iQueueFd)
// while it judges the PID file, making the file where it is missing: a
// supervisor of another container that starts meanwhile waits for it, and
// cannot write its PID file between the launcher's look and its deletion
// of a stale one.
LockResult ConsultQueueLock(InstanceLock* pLock)
{
    const char* szReason = nullptr;
    int iFd = OpenPrivateFile(szQueueLockFile, &szReason);
    if (iFd < 0) {
        struct stat status = {};
        iFd = OpenPlainFile(szQueueLockFile, O_RDONLY, 0, &status, &szReason);
    }
    if (iFd < 0) {
        return kLockTaken;
    }
    const bool bOurs = OnlyThisAccountCanLock(iFd);
    if (bOurs) {
        InstanceLock queue;
        const LockResult eQueue = TakeLock(iFd, F_RDLCK, &queue);
        if (eQueue == kLockTaken) {
            pLock->iQueueFd = queue.iFd;
            return kLockTaken;
        }
        const bool bSupervisor = queue.pHolder > 0 && RunsThisProgramAsUs(queue.pHolder);
        pLock->pHolder = bSupervisor ? queue.pHolder : 0;
        return eQueue == kLockHeld ? kLockHeld : kLockTaken;
    }
    flock range = WholeFile(F_WRLCK);
    const bool bWriter = fcntl(iFd, F_GETLK, &range) == 0 && range.l_type == F_WRLCK;
    close(iFd);
    const bool bSupervisor = bWriter && range.l_pid > 0 && RunsThisProgramAsUs(range.l_pid);
    if (bSupervisor) {
        pLock->pHolder = range.l_pid;
        return kLockHeld;
    }
    return kLockTaken;
}

// Whether a write lock is held on `szPath`, taking nothing and making
// nothing: through the file where this account can open it, else from the
// kernel's table. kLockTaken where none is (or the file is absent), and
// kLockHeld, with the holder, where one is that counts: any, with
// `bAnyHolder`, or else one on a file that only root or this account can
// have locked, or a supervisor of ours.
LockResult LookAtLockFile(const char* szPath, bool bAnyHolder, InstanceLock* pLock)
{
    struct stat file = {};
    if (lstat(szPath, &file) != 0 && errno == ENOENT) {
        return kLockTaken;
    }
    const char* szReason = nullptr;
    const int iFd = OpenPlainFile(szPath, O_RDONLY, 0, &file, &szReason);
    long long llHolder = -1;
    if (iFd >= 0) {
        flock range = WholeFile(F_WRLCK);
        const bool bLooked = fcntl(iFd, F_GETLK, &range) == 0;
        szReason = bLooked ? nullptr : std::strerror(errno);
        close(iFd);
        // A holder in another PID namespace comes back as 0.
        if (!bLooked) {
            llHolder = kTableUnreadable;
        } else if (range.l_type == F_WRLCK) {
            llHolder = range.l_pid > 0 ? range.l_pid : 0;
        }
    } else if (errno == EACCES || errno == EPERM) {
        llHolder = WriteLockHolder(file, kPosixLock);
        szReason = "the kernel's lock table cannot be read";
        if (llHolder == -1 && InTheMachinesPidNamespace() != kYes) {
            // The table leaves out the locks of processes outside this PID
            // namespace: root's supervisor may run there.
            pLock->szUnseen = szPath;
        }
    } else if (errno == ENOENT) {
        return kLockTaken;
    } else {
        llHolder = kTableUnreadable;
    }
    if (llHolder == kTableUnreadable) {
        pLock->szPath = szPath;
        pLock->szReason = szReason;
        return kLockFailed;
    }
    if (llHolder < 0) {
        return kLockTaken;
    }
    const bool bPrivate = (file.st_uid == 0 || file.st_uid == geteuid()) && (file.st_mode & 077) == 0;
    if (bAnyHolder || bPrivate || (llHolder > 0 && RunsThisProgramAsUs(llHolder))) {
        pLock->pHolder = static_cast<pid_t>(llHolder);
        return kLockHeld;
    }
    return kLockTaken;
}

}  // namespace

LockResult LookAtInstanceLock(InstanceLock* pLock)
{
    pLock->szPath = szLockFile;
    pLock->szUnprotected = UnprotectedBecause();
    // A supervisor that cannot make its lock file in /run uses the one
    // beside the PID file alone.
    struct statvfs run = {};
    const bool bRunWritable = statvfs(szLockDirectory, &run) == 0 && (run.f_flag & ST_RDONLY) == 0;
    if (pLock->szUnprotected == nullptr && !bRunWritable) {
        pLock->szUnprotected = std::strerror(EROFS);
    }
    if (pLock->szUnprotected != nullptr) {
        pLock->szPath = szQueueLockFile;
        return LookAtLockFile(szQueueLockFile, true, pLock);
    }
    const LockResult eRun = LookAtLockFile(szLockFile, true, pLock);
    if (eRun != kLockTaken) {
        return eRun;
    }
    // Free, or never made: the queue's lock may be held by a supervisor
    // elsewhere (another container's). What the lock table here leaves out
    // of that one is out of reach.
    const char* szUnseen = pLock->szUnseen;
    const LockResult eQueue = LookAtLockFile(szQueueLockFile, false, pLock);
    pLock->szUnseen = szUnseen;
    return eQueue;
}

LockResult LockInstance(InstanceLock* pLock)
{
    LockResult eFailure = kLockFailed;
    const int iFd = OpenEitherLockFile(pLock, &eFailure);
    if (iFd < 0) {
        return eFailure;
    }
    if (pLock->szPath == szLockFile && TakeQueueLockFirst(pLock) == kLockHeld) {
        close(iFd);
        return kLockHeld;
    }
    return TakeLock(iFd, F_WRLCK, pLock);
}

LockResult ConsultInstanceLock(InstanceLock* pLock)
{
    LockResult eFailure = kLockFailed;
    const int iFd = OpenEitherLockFile(pLock, &eFailure);
    if (iFd < 0) {
        return eFailure;
    }
    const LockResult eLock = TakeLock(iFd, F_RDLCK, pLock);
    if (eLock == kLockTaken && pLock->szPath == szLockFile && ConsultQueueLock(pLock) == kLockHeld) {
        close(pLock->iFd);
        pLock->iFd = -1;
        return kLockHeld;
    }
    return eLock;
}

void ReleaseInstanceLock(InstanceLock* pLock)
{
    if (pLock->iFd >= 0) {
        close(pLock->iFd);
        pLock->iFd = -1;
    }
    if (pLock->iQueueFd >= 0) {
        close(pLock->iQueueFd);
        pLock->iQueueFd = -1;
    }
}
