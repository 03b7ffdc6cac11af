// What the supervisor is doing, as it keeps it for whoever asks: the record
// that the state file holds, and the words that describe it to an operator
// (one line) or to a script (one name=value a line). The record names its
// supervisor for good (boot, process id and start time), so that one left
// by a supervisor that was killed, or by a boot before a power loss, is
// never taken for the state of one that runs.
//
// The record is one line of text of a fixed size, each field at a fixed
// place and of a fixed width, numbers padded with zeros: the supervisor
// lays it out without the C library's formatting, and rewrites it in place
// with a single write at every change; a signal handler can set the moment
// of a stop into one laid out beforehand.
#pragma once

#include <cstddef>
#include <sys/types.h>

inline constexpr std::size_t uStateRecordSize = 512;

enum SupervisorActivity : unsigned char {
    kRunningWorker,         // a worker runs
    kPausing,               // after a short run, for the length of a pause
    kWaitingForEarlier,     // for the worker that an earlier supervisor left
    kStopping,              // a stop was passed on to the worker
    kStopped,               // the supervisor ended after a stop
    kGaveUp,                // after too many short runs in a row
    kFailed,                // a worker could not be launched, or waited for
};

// How a worker ended, and why, as far as the supervisor knows.
enum WorkerEnd : unsigned char { kNoEndYet, kExited, kKilled };
enum EndCause : unsigned char { kUnasked, kAskedToRestart, kAskedToStop };

// What waits for the end of a pause: a stop or a restart that came while
// the worker ran, too young to end its run long, waits out the pause.
enum PendingRequest : unsigned char { kNothingPending, kStopPending, kRestartPending };

// One worker's end.
struct EndRecord {
    long long llWallSeconds = 0;  // when, on the wall clock
    WorkerEnd eEnd = kNoEndYet;
    int iValue = 0;               // exit status or signal
    long long llRunMs = 0;        // how long it ran
    EndCause eCause = kUnasked;
};

inline constexpr int iEndsKept = 5;

struct SupervisorState {
    char szBoot[40] = {};
    pid_t pSupervisor = 0;
    unsigned long long ullSupervisorStart = 0;
    SupervisorActivity eActivity = kRunningWorker;
    pid_t pWorker = 0;         // the worker that runs or is waited for, or 0 (none, or one elsewhere)
    long long llSinceMs = 0;   // on the monotonic clock: since the activity began
    int iStarted = 0;          // workers started by this supervisor
    int iShortRuns = 0;        // short runs in a row that count towards giving up
    PendingRequest ePending = kNothingPending;  // kPausing: what its end carries out
    int iLaunchError = 0;      // kFailed: why, as errno tells it, or 0
    // Ends since the supervisor started: exits with 0, with another status,
    // deaths by a signal; and of all those, how many a request asked for.
    int iExitedWithZero = 0;
    int iExitedOtherwise = 0;
    int iKilled = 0;
    int iAsked = 0;
    // The last ends, the newest first; iEnds of them are kept.
    EndRecord aEnds[iEndsKept];
    int iEnds = 0;
};

// Lays out the whole record: a supervisor does so at its first change, and
// RelayStateRecord lays out what changes after.
void FormatStateRecord(const SupervisorState& state, char (&aRecord)[uStateRecordSize]);

// Lays out again, and seals, the part of `aRecord` that changes as a
// supervisor goes on: its activity and counts, and where `bNewEnd`, the end
// that NoteEnd has just added (the others move down). `aRecord` holds what
// was laid out from `state` before that one change: the rest, the
// supervisor's own fields, stays as it is, and a restart touches no more.
void RelayStateRecord(const SupervisorState& state, bool bNewEnd, char (&aRecord)[uStateRecordSize]);

// Makes `aStopping` the record `aRecord` of a worker that runs or is waited
// for, with a stop passed on to it at `ullNowMs`, sealed. Makes no call:
// a signal handler makes it.
void MarkStopping(const char (&aRecord)[uStateRecordSize], unsigned long long ullNowMs,
                  char (&aStopping)[uStateRecordSize]);

// The record ends in a check of all that comes before it, in 8 hex digits
// before the newline: a reader that finds it wrong has caught the record in
// the middle of a write, and takes none of it. Sets it; makes no call.
void SealStateRecord(char (&aRecord)[uStateRecordSize]);

// Writes `ullValue` in `uWidth` digits, padded with zeros, at `pAt`. Makes
// no call: safe in a signal handler.
void WriteDigits(char* pAt, std::size_t uWidth, unsigned long long ullValue);

// Reads a record laid out by FormatStateRecord. Returns false where `aText`
// holds anything else.
bool ParseStateRecord(const char* aText, std::size_t uLength, SupervisorState* pState);

// Whether the activity is one of a supervisor that has ended.
bool HasEnded(SupervisorActivity eActivity);

// A supervisor's end: the last ends, and how this one ended, are kept.
// `llRunMs` is how long the worker ran, `llWallSeconds` when it ended.
void NoteEnd(SupervisorState* pState, WorkerEnd eEnd, int iValue, EndCause eCause, long long llRunMs,
             long long llWallSeconds);

// The one line that tells what the supervisor does, without its newline:
// with `llNowMs` (on the monotonic clock, in the record's boot), how long
// each activity has lasted, or since when one has ended (for an operator
// who asks now), or, with `bLeft` (a supervisor that ended without a word
// left it), when what it last did began; with -1, without (a text that a
// service manager shows until the next change).
void DescribeState(const SupervisorState& state, long long llNowMs, char* szLine, std::size_t uSize,
                   bool bLeft = false);

// The words of the record's fields, for the field form of --status.
const char* ActivityWord(SupervisorActivity eActivity);
const char* EndWord(WorkerEnd eEnd);
const char* CauseWord(EndCause eCause);
const char* PendingWord(PendingRequest ePending);
