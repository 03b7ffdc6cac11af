// What the supervisor is doing, as it keeps it for whoever asks: the record
// that the state file holds, and the one line that describes it to an
// operator. The record names its supervisor for good (boot, process id and
// start time), so that one left by a supervisor that was killed, or by a
// boot before a power loss, is never taken for the state of one that runs.
//
// The record is one line of text, padded with spaces to a fixed size: the
// supervisor rewrites it in place with a single write at every change.
#pragma once

#include <cstddef>
#include <sys/types.h>

inline constexpr std::size_t uStateRecordSize = 160;

enum SupervisorActivity : unsigned char {
    kRunningWorker,         // a worker runs
    kPausing,               // after a short run, for the length of a pause
    kWaitingForEarlier,     // for the worker that an earlier supervisor left
    kStopping,              // a stop was passed on to the worker
    kStopped,               // the supervisor ended after a stop
    kGaveUp,                // after too many short runs in a row
    kFailed,                // a worker could not be launched, or waited for
};

// How the last worker ended, and why, as far as the supervisor knows.
enum WorkerEnd : unsigned char { kNoEndYet, kExited, kKilled };
enum EndCause : unsigned char { kUnasked, kAskedToRestart, kAskedToStop };

struct SupervisorState {
    char szBoot[40] = {};
    pid_t pSupervisor = 0;
    unsigned long long ullSupervisorStart = 0;
    SupervisorActivity eActivity = kRunningWorker;
    pid_t pWorker = 0;         // the worker that runs or is waited for, or 0 (none, or one elsewhere)
    long long llSinceMs = 0;   // on the monotonic clock: since the activity began
    int iStarted = 0;          // workers started by this supervisor
    int iShortRuns = 0;        // short runs in a row that count towards giving up
    WorkerEnd eLastEnd = kNoEndYet;
    int iLastValue = 0;        // exit status or signal
    EndCause eLastCause = kUnasked;
};

// Lays out the record.
void FormatStateRecord(const SupervisorState& state, char (&aRecord)[uStateRecordSize]);

// Reads a record laid out by FormatStateRecord. Returns false where `aText`
// holds anything else.
bool ParseStateRecord(const char* aText, std::size_t uLength, SupervisorState* pState);

// Whether the activity is one of a supervisor that has ended.
bool HasEnded(SupervisorActivity eActivity);

// The one line that tells what the supervisor does, without its newline:
// with `llNowMs`, how long each activity has lasted (for an operator who
// asks now); with -1, without (a text that a service manager shows until
// the next change).
void DescribeState(const SupervisorState& state, long long llNowMs, char* szLine, std::size_t uSize);
