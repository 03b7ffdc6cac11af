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

// LogMessage for a message that the launcher writes on standard error
// itself, in words of its own: it goes to the system log alone, and is not
// written twice.
void LogMessageReportedByLauncher(int iLevel, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

void CloseSystemLog();

// Has every later message go to standard error too, one line each with
// its level, as a container's runtime collects them: for a launcher that
// stays in the foreground, where a container has no /dev/log as a rule.
// A line that standard error does not take within the logger's bound is
// dropped there too.
void AlsoLogToStandardError();
