#include "system_log.h"

#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char szLogSocket[] = "/dev/log";

int iLogSocket = -1;
int iLogSocketType = SOCK_DGRAM;
bool bToStandardError = false;

// Connects to the logger: a datagram socket where it listens on one, a
// stream socket where only that exists, as syslog(3) does. The send
// timeout bounds every later send; it also makes a signal end a send
// instead of restarting it.
bool ConnectToLogger()
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, szLogSocket, sizeof szLogSocket);
    const timeval sendTimeout = {0, static_cast<suseconds_t>(iLogSendTimeoutMs) * 1000};
    for (const int iType : {SOCK_DGRAM, SOCK_STREAM}) {
        const int iFd = socket(AF_UNIX, iType | SOCK_CLOEXEC, 0);
        if (iFd < 0) {
            return false;
        }
        if (setsockopt(iFd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) == 0 &&
            connect(iFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            iLogSocket = iFd;
            iLogSocketType = iType;
            return true;
        }
        const int iError = errno;
        close(iFd);
        if (iError != EPROTOTYPE) {
            return false;
        }
    }
    return false;
}

// A stream carries one message after another, each ended by its NUL.
// Returns 0, or why the line was not sent whole: a part sent on a stream
// counts as a send cut short by the timeout (EAGAIN), which leaves no errno.
int SendLine(const char* szLine, std::size_t uLength)
{
    const std::size_t uSent = iLogSocketType == SOCK_STREAM ? uLength + 1 : uLength;
    const ssize_t iSent = send(iLogSocket, szLine, uSent, MSG_NOSIGNAL);
    if (iSent == static_cast<ssize_t>(uSent)) {
        return 0;
    }
    return iSent < 0 ? errno : EAGAIN;
}

// The level's name, as syslog.conf(5) writes it.
const char* LevelName(int iLevel)
{
    static const char* const aszNames[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    return aszNames[iLevel & LOG_PRIMASK];
}

// Writes "IDENT[PID]: LEVEL: TEXT" and a newline on standard error, in one
// write, if it takes it within the logger's bound: a runtime that stops
// reading never holds supervision up. Standard error is shared with the
// worker, so its mode is left as it is.
void WriteToStandardError(int iLevel, const char* szText)
{
    char szLine[1100];
    const int iLength = std::snprintf(szLine, sizeof szLine, "%s[%d]: %s: %s\n", szLogIdent,
                                      static_cast<int>(getpid()), LevelName(iLevel), szText);
    if (iLength <= 0) {
        return;
    }
    const std::size_t uLength = std::min(static_cast<std::size_t>(iLength), sizeof szLine - 1);
    szLine[uLength - 1] = '\n';
    pollfd writable = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&writable, 1, iLogSendTimeoutMs) == 1 && (writable.revents & POLLOUT) != 0) {
        (void)!write(STDERR_FILENO, szLine, uLength);
    }
}

// Formats and sends one line: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT",
// the time stamp in local time.
void SendMessage(int iLevel, bool bMirror, const char* szFormat, va_list arguments)
{
    char szLine[1024];
    const std::time_t tNow = std::time(nullptr);
    std::tm local = {};
    localtime_r(&tNow, &local);
    std::size_t uLength = static_cast<std::size_t>(std::snprintf(szLine, sizeof szLine, "<%d>", LOG_MAIL | iLevel));
    uLength += std::strftime(szLine + uLength, sizeof szLine - uLength, "%h %e %T ", &local);
    uLength += static_cast<std::size_t>(
        std::snprintf(szLine + uLength, sizeof szLine - uLength, "%s[%d]: ", szLogIdent, static_cast<int>(getpid())));
    // The analyzer loses the va_start of the caller on this platform's
    // va_list, and takes the list for uninitialised.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const int iText = std::vsnprintf(szLine + uLength, sizeof szLine - uLength, szFormat, arguments);
    const std::size_t uText = uLength;
    uLength = std::min(uLength + static_cast<std::size_t>(iText > 0 ? iText : 0), sizeof szLine - 1);
    if (bToStandardError && bMirror) {
        WriteToStandardError(iLevel, szLine + uText);
    }

    if (iLogSocket >= 0) {
        const int iError = SendLine(szLine, uLength);
        if (iError == 0) {
            return;
        }
        if (iError == EAGAIN || iError == EWOULDBLOCK || iError == EINTR) {
            // The logger took too long, or a stop or restart request came:
            // the message is dropped rather than waited for. A stream may
            // now hold part of it, and is connected afresh next time.
            if (iLogSocketType == SOCK_STREAM) {
                CloseSystemLog();
            }
            return;
        }
        CloseSystemLog();
    }
    // The logger went away, or was not there at start-up: it may be back.
    if (ConnectToLogger()) {
        (void)SendLine(szLine, uLength);
    }
}

}  // namespace

void OpenSystemLog()
{
    ConnectToLogger();
}

// printf-style on purpose: the format attribute has the compiler check
// every call's arguments against its text.
void LogMessage(int iLevel, const char* szFormat, ...)  // NOLINT(cert-dcl50-cpp)
{
    va_list arguments;
    va_start(arguments, szFormat);
    SendMessage(iLevel, true, szFormat, arguments);
    va_end(arguments);
}

void LogMessageReportedByLauncher(int iLevel, const char* szFormat, ...)  // NOLINT(cert-dcl50-cpp)
{
    va_list arguments;
    va_start(arguments, szFormat);
    SendMessage(iLevel, false, szFormat, arguments);
    va_end(arguments);
}

void AlsoLogToStandardError()
{
    bToStandardError = true;
}

void CloseSystemLog()
{
    if (iLogSocket >= 0) {
        close(iLogSocket);
        iLogSocket = -1;
    }
}
