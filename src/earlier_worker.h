// A worker that an earlier supervisor left running: the kernel asked it to
// end when that supervisor died (a kill -9, say), but it may take its time
// to shut down, and two workers must never serve one queue.
#pragma once

#include "worker_record.h"

// Waits, before the first worker, while the last worker of an earlier
// supervisor still runs, as either copy of its record in `records` (the
// files in /run, where they are used) names it, and says once in the log
// why. The launcher, if
// `*piLauncher` is not -1, is told so and let go: the supervisor is ready.
// That worker is asked to end where the kernel did not ask it, and requests
// reach it as they reach a worker: a stop is forwarded, and the wait goes
// on until the worker has ended. Called, and returns, with the control
// signals blocked.
void AwaitEarlierWorker(const RecordFiles& records, int* piLauncher);
