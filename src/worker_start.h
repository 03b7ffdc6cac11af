// Creating a worker: one way on every host, the way posix_spawn creates a
// process, and with what posix_spawn cannot give it: the request to end
// when its supervisor ends, however the supervisor ends.
#pragma once

#include <csignal>
#include <sys/types.h>

#include "worker_record.h"

// Prepares the start of every worker: `workerMask` is the signal mask the
// worker execs with. `records` are files that only this account can write
// (the single-instance lock in /run and the record beside it), into each
// of which every new process writes its own id and start time before it
// executes the server, so that the next supervisor can tell whether it
// still runs. The kernel is set to send each worker SIGINT when its
// supervisor ends, unless `bLauncherAsks` (a launcher that stays, and
// finds the worker by that record, asks it instead) and the record is kept.
void PrepareWorkerStart(const sigset_t& workerMask, const RecordFiles& records, bool bLauncherAsks);

// Why no worker was started.
enum StartFailure : unsigned char {
    kNotCreated,   // no process could be created
    kNotExecuted,  // the server could not be executed: the process ended with the launch-failure code
    kNotRecorded,  // the process could write its record in neither file, and ended without executing the server
};

// Starts a worker. Returns its id; or -1, with *peFailure telling why and
// *piError the system's reason (a process that was created has been
// reaped). Called with the control signals and SIGCHLD blocked: no request
// can arrive before the caller names the worker, and no handler of the
// supervisor can run in the new process, which shares its memory until
// the exec.
pid_t StartWorker(StartFailure* peFailure, int* piError);
