// The short lines of a process's /proc status file, read with open, read
// and close alone, which a signal handler may call, in small pieces,
// however long the file is: a process with hundreds of supplementary
// groups has a Groups: line of kilobytes, and the fields after it must
// still be found.
#pragma once

#include <sys/types.h>

// Calls `pTake` with each line of /proc/`pProcess`/status that is no longer
// than the short fields (its newline taken off), and with `pContext`;
// longer lines are skipped past. Returns false where the file cannot be
// opened.
bool ReadStatusLines(pid_t pProcess, void (*pTake)(const char* szLine, void* pContext), void* pContext);
