// The record of the last worker that a supervisor started, kept in the
// single-instance lock file in /run, which only root can write, and again
// in a file of its own beside it: an operator who deletes the lock file
// (or replaces it) while a supervisor runs leaves the other copy, and the
// next supervisor still finds a worker that outlived this one. It names
// one process for good: a process id is reused, but not together with the
// boot it was given in and the moment the process began.
//
// It is one line: the boot's id (/proc/sys/kernel/random/boot_id), the
// process id, and its start time in clock ticks since boot (field 22 of
// /proc/PID/stat), separated by spaces, padded with spaces to a fixed size.
#pragma once

#include "answer.h"

#include <cstddef>
#include <sys/types.h>

inline constexpr std::size_t uWorkerRecordSize = 80;

// The files that hold the record: the lock file and the record file, each
// a descriptor or -1. Every new process writes both.
struct RecordFiles {
    int aFd[2] = {-1, -1};
};

// Opens the record file in /run, creating it; the caller holds the lock
// there. Returns its descriptor, close-on-exec, or -1 with *pszReason.
int OpenRecordFile(const char** pszReason);

struct WorkerRecord {
    char szBoot[40] = {};  // empty where the boot cannot be told
    pid_t pWorker = 0;
    unsigned long long ullStart = 0;
};

// This boot's id, or an empty string; `szBoot` holds at least 40 bytes.
void ReadBootId(char (&szBoot)[40]);

// The start time in the text of a /proc/PID/stat file, or 0 where the text
// does not hold one or its thread has ended (a zombie); with
// `pbLeaderEnded`, the start time of an ended thread too, with
// *pbLeaderEnded set. Makes no call.
unsigned long long StartTimeInStat(const char* szStat, std::size_t uLength, bool* pbLeaderEnded = nullptr);

// Lays out the record of `pWorker`, begun at `ullStart`, in this boot.
// Makes no call: a new process fills in its own record before its exec.
void FormatWorkerRecord(const char* szBoot, pid_t pWorker, unsigned long long ullStart,
                        char (&aRecord)[uWorkerRecordSize]);

// Reads the record in `iFd`. Returns false where it holds none.
bool ReadWorkerRecord(int iFd, WorkerRecord* pRecord);

// Whether a copy in `files` names a worker that still runs: kYes, with the
// record into *pRecord and a pidfd of that process, opened before it was
// found running, into *piPidFd (-1 where none can be had); kNo where a
// copy holds a record and none names one that runs; kCannotTell where no
// copy holds a record.
Answer FindRunningRecordedWorker(const RecordFiles& files, WorkerRecord* pRecord, int* piPidFd);

// FindRunningRecordedWorker on the files in /run that keep the record,
// opened for reading only, by one that does not hold the lock there (the
// first process of a container whose supervisor was killed).
Answer FindRunningWorkerRecordedInRun(WorkerRecord* pRecord, int* piPidFd);

// Whether the process that `record` names still runs: the same boot, and a
// process with that id and that start time of which a thread still runs.
bool RecordedWorkerRuns(const WorkerRecord& record);

// When process `pProcess` began, in clock ticks since boot; 0 where it has
// ended or cannot be read.
unsigned long long ProcessStartTime(pid_t pProcess);
