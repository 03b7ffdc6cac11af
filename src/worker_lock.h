// The queue's worker lock: a lock on a file beside the PID file that a
// supervisor holds, before its first worker, for the rest of its life, and
// that a launcher that stays holds with it, through the same open file (an
// open file description lock, which every descriptor of that opening
// holds), until it ends. A launcher that stays ends only once the worker
// of a supervisor that was killed has ended: while that worker runs, the
// queue's worker lock tells every supervisor of the queue, in whatever PID
// namespace and with whatever /run, that the queue's last worker still
// runs, which neither the queue's lock (it goes with the supervisor) nor
// the record in /run (another container's) can tell it.
#pragma once

#include "answer.h"

// Opens the worker lock file, creating it. Returns its descriptor,
// close-on-exec, or -1 where it cannot be had, or where it is not this
// account's own file, open to no one else (another account may have put
// it there: the queue directory is the server account's), and then tells
// nothing.
int OpenWorkerLock();

// Whether another opening of the file holds the lock: kCannotTell where
// the file system cannot say (`*pszReason` tells why).
Answer WorkerLockHeldElsewhere(int iFd, const char** pszReason);

// Takes the lock through `iFd`, unless another opening holds it. Returns
// whether it is held through `iFd` now.
bool TakeWorkerLock(int iFd);
