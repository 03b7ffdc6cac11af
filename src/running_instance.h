// Whether a supervisor of this queue runs: the one judgement that the
// launcher makes before it starts one, and that --status makes for
// whoever asks. It reads the locks, the supervisors' own locks wherever
// they lie, and the PID file, and answers yes, no, or that it cannot tell.
#pragma once

#include "answer.h"
#include "instance_lock.h"

#include <sys/stat.h>

struct RunningInstance {
    Answer eRuns = kCannotTell;
    long long llSupervisor = 0;    // kYes: its id, or 0 where it cannot be named (another PID namespace)
    const char* szWhy = nullptr;   // kCannotTell: why
    InstanceLock lock;             // what the look at the lock found, and holds until released
    bool bPidFileNumber = false;   // the PID file holds a number:
    long long llPidFileId = 0;     // that one,
    struct stat pidFile = {};      // in that file
};

// Judges. With `bLookOnly` (--status), it takes no lock and makes no file;
// without (the launcher), it holds the locks that keep a supervisor from
// starting meanwhile (pFound->lock), until ReleaseInstanceLock: a PID file
// judged stale (kNo, with a number) can be deleted before then.
void JudgeRunningInstance(bool bLookOnly, RunningInstance* pFound);
