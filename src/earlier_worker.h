// A worker that an earlier supervisor left running: it may take its time
// to shut down, and two workers must never serve one queue.
//
// When that supervisor died (a kill -9, say), the kernel sent its worker
// the SIGINT that the worker armed before its exec, unless it had dropped
// it: the kernel drops it when the worker changes its effective or
// file-system user or group, even for a moment (a root server that takes
// an account's ids to deliver mail and then takes root's back), and when
// it executes a set-user-ID, set-group-ID or capable program. /proc shows
// only the ids a process has now, never whether they changed, so nothing
// outside the worker can tell whether the kernel asked it. Whoever finds
// it running therefore asks it once more: a worker that heard the kernel
// hears a second SIGINT, which at most hurries its shutdown, while one
// that nothing asks would keep the queue stopped for good.
#pragma once

#include "worker_record.h"

// Waits, before the first worker, while the last worker of an earlier
// supervisor still runs, as either copy of its record in `records` (the
// files in /run, where they are used) names it, and says once in the log
// why. The launcher, if
// `*piLauncher` is not -1, is told so and let go: the supervisor is ready.
// That worker is asked to end, once, and requests
// reach it as they reach a worker: a stop is forwarded, and the wait goes
// on until the worker has ended. Called, and returns, with the control
// signals blocked.
void AwaitEarlierWorker(const RecordFiles& records, int* piLauncher);

// Waits, before the first worker, while another opening of the queue's
// worker lock (`iWorkerLock`, or -1 where there is none) holds it: the
// worker of a killed supervisor elsewhere (another container's, which no
// record here names) still runs, and its launcher holds the lock until it
// has ended. It cannot be asked or signalled from here; its launcher has
// asked it. Says once in the log why, and lets the launcher go as
// AwaitEarlierWorker does; then takes the lock. A stop request ends the
// wait, without the lock. Called, and returns, with the control signals
// blocked.
void AwaitWorkerElsewhere(int iWorkerLock, int* piLauncher);
