// What a worker would do with a SIGINT sent to it now, as its /proc status
// file tells. Read with open, read and close alone, which a signal handler
// may call, in small pieces, however long the file is (a process with
// hundreds of supplementary groups has a long one).
#pragma once

#include <sys/types.h>

struct SigintState {
    bool bIgnored = false;  // its disposition is SIG_IGN: the kernel throws it away
    bool bBlocked = false;  // its mask holds it back
    bool bPending = false;  // one waits to be delivered
};

// Where the file cannot be read, or lacks a field, that field reads false:
// a SIGINT then counts as heard.
SigintState ReadSigintState(pid_t pWorker);
