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

// The processes of this PID namespace that hold a write lock of `eFamily`
// on any file of the file systems `aDevices` (whatever its name now, or
// none): up to `iMax` of them, into `pllHolders`. Returns how many.
int WriteLockHolders(LockFamily eFamily, const dev_t* aDevices, int iDevices, long long* pllHolders, int iMax);
