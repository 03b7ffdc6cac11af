// The kernel's table of file locks, /proc/locks, which names the holder of
// each lock to any account: also of a lock on a file that this account
// cannot open.
#pragma once

#include <sys/stat.h>

enum LockFamily : unsigned char {
    kPosixLock,  // fcntl, as a supervisor of this build holds it
    kFlockLock,  // flock, as a supervisor of an earlier build held it
};

// The process that holds a write lock of `eFamily` on `file`: its id, 0
// where the holder lies outside this PID namespace, or -1 where no such
// lock is held or the table cannot be read.
long long WriteLockHolder(const struct stat& file, LockFamily eFamily);

// The first process of this PID namespace, in the table's order, that holds
// a write lock of `eFamily` on a file of the file systems `aDevices`
// (whatever its name now, or none) and that `pAccept` accepts. The whole
// table is read, however many locks other processes hold. Returns its id,
// or 0.
long long AcceptedWriteLockHolder(LockFamily eFamily, const dev_t* aDevices, int iDevices,
                                  bool (*pAccept)(long long llHolder));
