// The answer to "is it running, and doing what?" (--status): judges, as the
// launcher does, whether a supervisor of the queue runs, reads the state
// file that the supervisor keeps, and prints what it found. It needs no
// signal and no privilege: any account may ask.
#pragma once

enum StatusForm : unsigned char {
    kNoStatus,
    kStatusLine,    // --status, --status=line: one line for an operator
    kStatusFields,  // --status=fields: one name=value a line, for a script
    kStatusReady,   // --status=ready: whether a worker serves, for a readiness probe
};

// Which form, if any, the arguments ask for.
StatusForm AskedStatus(int argc, char* argv[]);

// Prints it on standard output and returns LSB's status: 0 when a
// supervisor of the queue runs, 3 when none does (a state that a
// supervisor left as it ended, was killed, or before the machine went
// down, is shown as such), 4 when it cannot be told, with why; for
// kStatusReady, 1 where a supervisor runs but no worker serves.
int ShowStatus(StatusForm eForm);
