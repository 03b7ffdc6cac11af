// Which processes count as a supervisor of this installation, beside the
// one that holds the single-instance lock.
#pragma once

// The program that counts as this one, as a path: "/proc/self/exe" in the
// program itself; the installed program in the helper that the scripts
// call, which so judges as the program would.
extern const char* const szThisProgram;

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

// Every supervisor of this installation that runs as this account, as the
// launcher would judge each: a process of this program that holds an fcntl
// lock on a file of the lock files' file systems (a write lock: a
// supervisor; a read lock: a launcher that judges whether one runs, and
// starts one next), and one of an earlier build that holds its lock. What
// the PID file says counts for nothing: a process that runs this program
// and holds no lock (--status) is none. Puts up to `iMax` ids, each once,
// into `aIds`; returns how many.
int ListSupervisors(long long* aIds, int iMax);
