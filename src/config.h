// Fixed values of the queue supervisor. Nothing here is configurable at run
// time: an operator's environment must not be able to redirect the PID file,
// the worker executable or the log identity of a process that runs as root.
#pragma once

// The PID file names the running supervisor, never the launcher or a worker.
inline constexpr const char szPidFile[] = "/opt/velmorand/queue/pid";

// The single-instance lock, in a directory that only root can write, and
// the one beside the PID file that serves where that directory cannot be
// used. Only the supervisor's user can open either.
inline constexpr const char szLockDirectory[] = "/run";
inline constexpr const char szLockFile[] = "/run/zevuzizu-watchdog.lock";
inline constexpr const char szQueueDirectory[] = "/opt/velmorand/queue";
inline constexpr const char szQueueLockFile[] = "/opt/velmorand/queue/pid.lock";

// Held by a supervisor and the launcher that stays with it, while the
// queue's worker may run: another PID namespace's supervisor sees it.
inline constexpr const char szWorkerLockFile[] = "/opt/velmorand/queue/worker.lock";

// The record of the last worker is kept in the lock file in /run and again
// in this file beside it: deleting or replacing either leaves the record.
inline constexpr const char szRecordFile[] = "/run/zevuzizu-watchdog.worker";

// What the supervisor is doing, for any account to read (--status).
inline constexpr const char szStateFile[] = "/run/zevuzizu-watchdog.state";

// Where the program is installed: the scripts' helper takes the program
// at this path for the one whose supervisors it names.
inline constexpr const char szInstalledProgram[] = "/opt/velmorand/bin/zevuzizu-watchdog";

// The product's server executable, run in message-queue mode as the worker.
inline constexpr const char szWorkerPath[] = "/opt/velmorand/bin/velmorand";
inline constexpr const char szWorkerMode[] = "--zevuzizu";

// System-log identity; every line carries it, the process id and the mail
// facility.
inline constexpr const char szLogIdent[] = "Velmorand-ZEVUzizu";

// A message that the logger does not take within this is dropped: the
// supervisor never waits on the logger.
inline constexpr int iLogSendTimeoutMs = 50;

// The launch-failure code: a worker that could not be started is logged
// with it, and a worker that exits with it is taken to have failed to
// start, whoever chose it.
inline constexpr int iLaunchFailure = 128;

// A run shorter than this, on the monotonic clock, is a short run, and is
// followed by a pause of the same length.
inline constexpr long long llShortRunMs = 5000;
inline constexpr unsigned int uPauseSeconds = 5;

// The launcher waits this long at most for its supervisor to be ready.
inline constexpr int iReadyTimeoutSeconds = 10;

// Consecutive short runs that are tolerated; the next one gives up.
inline constexpr int iMaxShortRuns = 5;
