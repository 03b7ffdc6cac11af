// The PID file: the launcher's reading of it, and the supervisor's lock on it.
#pragma once

// Reads the id that the PID file holds, with the syntax of "%d": leading
// white space, an optional sign, then digits; anything after them is
// ignored. Unlike "%d" it cannot overflow: a value beyond any process id
// comes back as one that IsProcessId rejects. Returns false when the file
// cannot be read or holds no number.
bool ReadPidFile(long long* pllId);

// Only a positive value in the range of pid_t names a process. Signal 0 to
// 0 or -1 would probe a process group or every process instead.
bool IsProcessId(long long llId);

// Deletes a stale PID file, unless a supervisor that is starting holds its
// lock: that file is about to name a live process.
void DeleteStalePidFile();

// Opens the PID file without following a symbolic link, takes its lock and
// makes sure the path still names the locked file. Returns the descriptor,
// to be held for the supervisor's life, or -1 with errno set: EWOULDBLOCK
// when another supervisor holds the lock.
int LockPidFile();

// Replaces the locked file's content with this process's id, in decimal
// with no newline. Returns false with errno set when it cannot.
bool WritePidFile(int iPidFile);
