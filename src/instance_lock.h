// The single-instance lock: an exclusive lock on a file of its own beside
// the PID file, which only the supervisor's user can open. It does not
// depend on the PID file being writable, and no other user can take it to
// keep the worker from starting.
#pragma once

// Opens the lock file, creating it if need be (mode 0600; it is never
// deleted), and takes the lock without waiting. Returns the descriptor,
// close-on-exec, which holds the lock until it is closed; or -1 with
// *pszReason saying why. *pbHeldElsewhere tells that another process holds
// the lock: a supervisor runs, or is starting.
int LockInstance(bool* pbHeldElsewhere, const char** pszReason);
