// Which processes count as a supervisor of this installation, beside the
// one that holds the single-instance lock.
#pragma once

// Whether `llId` names another live process of this account (its real and
// effective user both this process's effective user) that runs this very
// program, as /proc names it, though its file may have been replaced since
// it started. A process of another account never counts, whatever it runs.
bool RunsThisProgramAsUs(long long llId);

// Whether `llId` is a supervisor of an earlier build that still runs
// through an upgrade: it runs this program as this account, and holds the
// lock that such a supervisor takes, flock's write lock on the lock file
// beside the PID file. A launcher holds no such lock, and no other account
// can make a process of this account hold it.
bool IsEarlierBuildSupervisor(long long llId);

// A supervisor of this build that runs as this account and holds its
// instance lock, whichever lock file that is and whatever became of the
// file since (deleted, replaced, or in a /run that is judged otherwise
// now), on the file system of /run or of the queue directory: this program
// holds no other write lock of fcntl's, and a launcher holds a read lock. Returns its id, or 0. With `bOlderOnly`, only one that
// began before this process counts (or at the same tick, with a lower id):
// of two that start together, the younger gives way.
long long SupervisorHoldingALock(bool bOlderOnly);
