// The supervision loop: one worker at a time, restarted under the pacing
// and give-up rules, until a stop request or a failure ends it.
#pragma once

#include "worker_record.h"

// Runs until the supervisor must exit, and returns its exit status: 0 for a
// stop, 1 for a failure, each already logged. Returns only while no worker
// is alive.
// `iLauncher` is the channel to the launcher, which awaits the launch of
// the first worker; the loop closes it once that is known. `records` are
// the files in /run that record each worker as it starts, where they are
// used. `bLauncherStays`: the launcher stays, and asks the worker of a
// supervisor that was killed to end. `iWorkerLock`: the queue's worker
// lock file, which the loop locks before the first worker, or -1.
int SuperviseWorkers(int iLauncher, const RecordFiles& records, bool bLauncherStays, int iWorkerLock);
