// The PID file: the launcher's reading of it, and the supervisor's writing
// and deleting of it.
#pragma once

#include <sys/stat.h>

// Reads the id that the PID file holds, with the syntax of "%d": leading
// white space, an optional sign, then digits; anything after them is
// ignored. Unlike "%d" it cannot overflow: a value beyond any process id
// comes back as one that IsProcessId rejects. Returns false when the path
// holds no regular file with a single name, or the file holds no number:
// such a path names no instance. *pFile tells which file was read.
bool ReadPidFile(long long* pllId, struct stat* pFile);

// Only a positive value in the range of pid_t names a process. Signal 0 to
// 0 or -1 would probe a process group or every process instead.
bool IsProcessId(long long llId);

// Deletes the stale PID file that was read as `file`, if it is still the
// one at the path. Called while the single-instance lock is consulted, so
// that no supervisor can write the file meanwhile.
void DeleteStalePidFile(const struct stat& file);

// Writes this process's id, in decimal with no newline, into the PID file,
// which is never left writable by group or others. Returns nullptr, with
// *pWritten telling which file was written, or why it could not.
const char* WritePidFile(struct stat* pWritten);

// Deletes the PID file, if the path still names the file that was written
// and it still names this process; one that replaced it is not ours.
void DeletePidFile(const struct stat& written);
