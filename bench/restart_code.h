// The code that one restart of a supervisor runs, counted exactly: a
// restart comes every few seconds and finds its code evicted, so each line
// of code that it runs is fetched from memory, and the count of those lines
// is what the restart's CPU time shows through the noise of a machine.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <sys/types.h>

struct RestartCode {
    long long instructions = 0;
    // The distinct 64-byte lines of code run, by the object that maps them
    // (the program, the C library, the vDSO).
    std::map<std::string, std::size_t> lines;
    // Why the restart could not be traced; empty where it was.
    std::string failure;
};

// Waits for the supervisor's next restart, up to `seconds`, and traces the
// user code that it runs with ptrace, one instruction at a time: from the
// return of the wait that the supervisor is blocked in to the entry of the
// same wait again, its signal handlers among it.
RestartCode TraceRestartCode(pid_t supervisor, double seconds);
