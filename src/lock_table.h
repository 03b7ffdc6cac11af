// The locks that processes hold: the kernel's table, /proc/locks, which
// names the holder of each lock to any account, also of a lock on a file
// that this account cannot open; and a process's own descriptors, which
// name the locks taken through each. The table is read a page at a time,
// and locks that come and go meanwhile may shift another out of sight: it
// is read again until two readings agree, and a question about a given
// process asks that process's descriptors instead.
#pragma once

#include <sys/stat.h>

enum LockFamily : unsigned char {
    kPosixLock,  // fcntl, as a supervisor of this build holds it
    kFlockLock,  // flock, as a supervisor of an earlier build held it
};

// The process that holds a write lock of `eFamily` on `file`: its id, 0
// where the holder lies outside this PID namespace, -1 where no such lock
// is held (two readings in a row agree), or kTableUnreadable.
inline constexpr long long kTableUnreadable = -2;
long long WriteLockHolder(const struct stat& file, LockFamily eFamily);

// The first process of this PID namespace that holds a write lock of
// `eFamily` on a file of the file systems `aDevices` (whatever its name
// now, or none) and that `pAccept` accepts, as the table names it. The
// whole table is read, however many locks other processes hold, and read
// again until one reading finds such a process or two in a row agree.
// Returns its id, or 0.
long long AcceptedWriteLockHolder(LockFamily eFamily, const dev_t* aDevices, int iDevices,
                                  bool (*pAccept)(long long llHolder));

// The same, with `bReadToo`, for a read lock as well as a write lock.
long long AcceptedLockHolder(LockFamily eFamily, bool bReadToo, const dev_t* aDevices, int iDevices,
                             bool (*pAccept)(long long llHolder));

// Whether process `llProcess` holds, through one of its descriptors, a
// write lock of `eFamily` on a file of the file systems `aDevices`
// (whatever its name now, or none), or, with `pFile`, on that file.
bool HoldsWriteLock(long long llProcess, LockFamily eFamily, const dev_t* aDevices, int iDevices,
                    const struct stat* pFile = nullptr);
