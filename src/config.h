// Fixed values of the queue supervisor. Nothing here is configurable at run
// time: an operator's environment must not be able to redirect the PID file,
// the worker executable or the log identity of a process that runs as root.
#pragma once

#include <ctime>

// The PID file names the running supervisor, never the launcher or a worker.
inline constexpr const char szPidFile[] = "/opt/velmorand/queue/pid";

// The product's server executable, run in message-queue mode as the worker.
inline constexpr const char szWorkerPath[] = "/opt/velmorand/bin/velmorand";
inline constexpr const char szWorkerMode[] = "--zevuzizu";

// System-log identity; opened with LOG_PID and LOG_MAIL.
inline constexpr const char szLogIdent[] = "Velmorand-ZEVUzizu";

// Exit status of a worker process whose exec failed. A worker that exits
// with this status is taken to have failed to start, whoever chose it.
inline constexpr int iLaunchFailure = 128;

// A run shorter than this is a short run, and is followed by a pause of
// the same length.
inline constexpr std::time_t tShortRun = 5;
inline constexpr unsigned int uPauseSeconds = 5;

// Consecutive short runs that are tolerated; the next one gives up.
inline constexpr int iMaxShortRuns = 5;
