// The supervisor's connection to the system logger. It sends the lines that
// syslog(3) sends, but never lets a logger that stops reading hold the
// supervisor up: a message that is not taken within a short bound, or
// whose sending a signal interrupts, is dropped.
#pragma once

// Connects to /dev/log at once, so that a later shortage of descriptors
// cannot silence the supervisor.
void OpenSystemLog();

// Sends one message at `iLevel`, under the mail facility, with the identity
// and the process id. Reconnects once when the logger has gone away.
void LogMessage(int iLevel, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

void CloseSystemLog();
