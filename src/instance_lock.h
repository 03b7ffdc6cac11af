// The single-instance lock decides who runs: a running instance is a
// supervisor that holds it, and a PID file whose supervisor holds no lock
// is stale, whatever process has its id now.
//
// It is a write lock (fcntl) on a file of its own, which the supervisor
// holds for its whole life. The file lies in /run, which only root, or the
// supervisor's own user, can write: no other account can hold it, replace
// it, or so keep a worker from starting, whoever owns the queue directory.
// Where /run cannot be used, the file beside the PID file serves instead,
// unprotected from the accounts that can write the queue directory. A
// protected /run whose lock this account cannot open is root's: that lock
// is held or not, as the kernel's lock table says, and no lock of this
// account's own stands in for it.
//
// A launcher consults the lock with a read lock, which keeps a supervisor
// from starting while the launcher deletes a stale PID file. A supervisor
// holds a write lock, whose holder the kernel can name; so the two are
// never taken for each other.
#pragma once

#include <sys/types.h>

enum LockResult : unsigned char {
    kLockTaken,    // held until iFd is closed
    kLockHeld,     // by another supervisor
    kLockMissing,  // no lock file can be had: its directory is missing or read-only
    kLockFailed,   // it could not be taken for any other reason
};

struct InstanceLock {
    int iFd = -1;                         // kLockTaken: the lock's descriptor, close-on-exec
    int iQueueFd = -1;                    // the lock beside the PID file, taken first, or -1
    const char* szPath = nullptr;         // the lock file that was tried last
    const char* szReason = nullptr;       // kLockMissing, kLockFailed: why
    const char* szUnprotected = nullptr;  // why the lock file in /run was not used, if it was not
    pid_t pHolder = 0;                    // kLockHeld: the supervisor, or 0 where it cannot be told
    // LookAtInstanceLock: the lock that decides, found free by the kernel's
    // table alone, which may leave out other PID namespaces' locks.
    const char* szUnseen = nullptr;
};

// The supervisor's lock. Another supervisor is not waited for; a launcher
// that is consulting the lock is, for up to 2 seconds. Where it is the
// lock in /run, the one beside the PID file is taken first, where it can
// be, and is held as long (pLock->iQueueFd): every supervisor takes that
// one first, so two that hold different lock files never both go on.
LockResult LockInstance(InstanceLock* pLock);

// The launcher's look at the lock. kLockTaken means that no supervisor
// holds it, and none can take it until pLock->iFd is closed. Where it is
// the lock in /run, the queue's is looked at too: one that a supervisor
// elsewhere (another container's) holds is kLockHeld, and where no
// supervisor holds it, the launcher holds a read lock on it as well
// (pLock->iQueueFd), as long as on the other.
LockResult ConsultInstanceLock(InstanceLock* pLock);

// ConsultInstanceLock for one that only asks (--status, as any account): it
// takes no lock, so that it holds no start up, and makes no file. A lock
// that only root can have taken (root's own file, open to no one else)
// counts whoever asks. kLockTaken means that no supervisor holds it, and
// holds nothing; kLockFailed that it cannot be told (pLock->szReason).
LockResult LookAtInstanceLock(InstanceLock* pLock);

// Lets go of what LockInstance or ConsultInstanceLock took.
void ReleaseInstanceLock(InstanceLock* pLock);
