// The answer to "is it running, and doing what?" (--status): reads the state
// file that the supervisor keeps, and prints one line. It needs no signal
// and no privilege: any account may ask.
#pragma once

// Whether one of the arguments is "--status".
bool AsksForStatus(int argc, char* argv[]);

// Prints the line on standard output and returns LSB's status: 0 when a
// supervisor runs, 3 when none does (a state that a supervisor left as it
// ended, was killed, or before the machine went down, is shown as such),
// 4 when it cannot be told, with why.
int ShowStatus();
