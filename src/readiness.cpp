#include "readiness.h"

#include "config.h"
#include "exec_failure.h"
#include "monotonic_clock.h"
#include "service_manager.h"
#include "signals.h"
#include "state_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum ReportKind : unsigned char { kReady, kRunning, kWaiting, kCreateFailed, kExecFailed, kStartFailed, kWarning };

struct Report {
    ReportKind eKind;
    int iValue;          // kRunning: the other's id or 0; kWaiting: the earlier worker; kCreateFailed, kExecFailed: errno
    char szDetail[512];  // kStartFailed: "WHAT PATH: REASON"; kWarning: the log's line
};

// The launcher's wait is taken in slices, each of which counts for no more
// than its own length.
constexpr long long llSliceMs = 100;

// The launcher is given this long to end and be reaped by the service
// manager, once it is let go.
constexpr long long llLauncherEndMs = 2000;
constexpr timespec reapRetry = {0, 1'000'000L};

void Send(int iChannel, const Report& report)
{
    // A launcher that is gone must not kill the sender with SIGPIPE.
    (void)!send(iChannel, &report, sizeof report, MSG_NOSIGNAL);
}

// Waits for the next report while *pllLeftMs lasts, and counts the time
// waited off it. A slice that took longer than it was meant to (the
// launcher was stopped: Ctrl-Z, SIGSTOP, a frozen cgroup) counts for its
// meant length only, and a report that is waiting at the deadline is still
// taken. Returns 1 with *pReport set, 0 when every sender has closed its
// end, -1 at the deadline.
int ReadReport(int iChannel, long long* pllLeftMs, Report* pReport)
{
    char* pNext = reinterpret_cast<char*>(pReport);
    std::size_t uLeft = sizeof *pReport;
    while (uLeft > 0) {
        const long long llSlice = std::min(std::max(*pllLeftMs, 0LL), llSliceMs);
        pollfd channel = {iChannel, POLLIN, 0};
        const long long llBefore = MonotonicMs();
        const int iReady = poll(&channel, 1, static_cast<int>(llSlice));
        *pllLeftMs -= std::min(MonotonicMs() - llBefore, llSlice);
        if (iReady == 0 && *pllLeftMs > 0) {
            continue;
        }
        if (iReady == 0) {
            return -1;
        }
        const ssize_t iRead = iReady > 0 ? read(iChannel, pNext, uLeft) : -1;
        if (iRead < 0 && errno == EINTR) {
            continue;
        }
        if (iRead <= 0) {
            return 0;
        }
        pNext += iRead;
        uLeft -= static_cast<std::size_t>(iRead);
    }
    return 1;
}

// The next report but a warning, which is said on standard error, each in
// its turn, as it comes.
int NextReport(int iChannel, long long* pllLeftMs, Report* pReport)
{
    for (;;) {
        const int iReport = ReadReport(iChannel, pllLeftMs, pReport);
        if (iReport <= 0 || pReport->eKind != kWarning) {
            return iReport;
        }
        pReport->szDetail[sizeof pReport->szDetail - 1] = '\0';
        std::fprintf(stderr, "%s\n", pReport->szDetail);
    }
}

// How the supervisor, which said nothing, ended.
void DescribeEarlyEnd(pid_t pSupervisor, int iStatus, bool bReaped)
{
    const int iPid = static_cast<int>(pSupervisor);
    if (!bReaped) {
        std::fprintf(stderr, "ZEVUzizu supervisor (PID %d) ended before it was ready\n", iPid);
    } else if (WIFSIGNALED(iStatus)) {
        std::fprintf(stderr, "ZEVUzizu supervisor (PID %d) ended before it was ready: killed by signal %d (%s)\n", iPid,
                     WTERMSIG(iStatus), strsignal(WTERMSIG(iStatus)));
    } else {
        std::fprintf(stderr, "ZEVUzizu supervisor (PID %d) ended before it was ready: exit status %d\n", iPid,
                     WEXITSTATUS(iStatus));
    }
}

}  // namespace

void ReportReady(int iChannel)
{
    Send(iChannel, {kReady, 0, {}});
}

void ReportRunning(int iChannel, pid_t pRunning)
{
    Send(iChannel, {kRunning, static_cast<int>(pRunning), {}});
}

void ReportWaiting(int iChannel, pid_t pEarlier)
{
    Send(iChannel, {kWaiting, static_cast<int>(pEarlier), {}});
}

void ReportLaunchFailure(int iChannel, bool bExec, int iError)
{
    Send(iChannel, {bExec ? kExecFailed : kCreateFailed, iError, {}});
}

void ReportWarning(int iChannel, const char* szText)
{
    Report report = {kWarning, 0, {}};
    std::snprintf(report.szDetail, sizeof report.szDetail, "%s", szText);
    Send(iChannel, report);
}

void ReportStartFailure(int iChannel, const char* szWhat, const char* szPath, const char* szReason)
{
    Report report = {kStartFailed, 0, {}};
    std::snprintf(report.szDetail, sizeof report.szDetail, "%s %s: %s", szWhat, szPath, szReason);
    Send(iChannel, report);
}

void ReleaseLauncher(int iLauncher)
{
    if (!ServiceManagerListens()) {
        close(iLauncher);
        return;
    }
    // The launcher made the channel, so the kernel names it as its peer,
    // whatever became of it since.
    ucred launcher = {};
    socklen_t uSize = sizeof launcher;
    if (getsockopt(iLauncher, SOL_SOCKET, SO_PEERCRED, &launcher, &uSize) != 0) {
        launcher.pid = 0;
    }
    // The launcher reads the end of the reports and closes its end.
    shutdown(iLauncher, SHUT_WR);
    const long long llDeadline = MonotonicMs() + llLauncherEndMs;
    for (long long llLeft = llLauncherEndMs; llLeft > 0; llLeft = llDeadline - MonotonicMs()) {
        pollfd end = {iLauncher, POLLIN, 0};
        const int iReady = poll(&end, 1, static_cast<int>(llLeft));
        char cByte = 0;
        if (iReady > 0 && recv(iLauncher, &cByte, 1, MSG_DONTWAIT) <= 0) {
            break;
        }
        if (iReady < 0 && errno != EINTR) {
            break;
        }
    }
    // The service manager reads the PID file when it has seen the launcher
    // end, and only then takes this process's notifications; it reaps the
    // launcher once it has done so.
    while (launcher.pid > 0 && kill(launcher.pid, 0) == 0 && MonotonicMs() < llDeadline) {
        nanosleep(&reapRetry, nullptr);
    }
    close(iLauncher);
    sigset_t mask;
    BlockControlSignals(&mask);
    StartTellingServiceManager();
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

int AwaitSupervisor(pid_t pSupervisor, int iChannel)
{
    long long llLeftMs = iReadyTimeoutSeconds * 1000LL;
    Report report = {kReady, 0, {}};
    int iReport = NextReport(iChannel, &llLeftMs, &report);
    // Once ready, the start of the first worker decides: the supervisor
    // closes its end once it has started, or reports that it could not.
    // A supervisor that waits for an earlier worker to end is ready too:
    // that wait has no bound, and it has said in the log why it waits.
    if (iReport > 0 && report.eKind == kReady) {
        iReport = NextReport(iChannel, &llLeftMs, &report);
        if (iReport == 0 || (iReport > 0 && report.eKind == kWaiting)) {
            close(iChannel);
            return 0;
        }
    }
    close(iChannel);
    if (iReport < 0) {
        std::fprintf(stderr, "ZEVUzizu supervisor (PID %d) not ready after %d seconds\n", static_cast<int>(pSupervisor),
                     iReadyTimeoutSeconds);
        return 1;
    }
    if (iReport > 0 && report.eKind == kRunning) {
        if (report.iValue > 0) {
            std::fprintf(stderr, "ZEVUzizu already running (PID %d)\n", report.iValue);
        } else {
            std::fprintf(stderr, "ZEVUzizu already running\n");
        }
        return 1;
    }
    // The supervisor ends now, having logged why: wait for it, so that its
    // PID file is gone once the launcher returns.
    int iStatus = 0;
    const bool bReaped = waitpid(pSupervisor, &iStatus, 0) == pSupervisor;
    if (iReport == 0) {
        DescribeEarlyEnd(pSupervisor, iStatus, bReaped);
    } else if (report.eKind == kStartFailed) {
        std::fprintf(stderr, "Cannot start ZEVUzizu supervisor: %s\n", report.szDetail);
    } else if (report.eKind == kCreateFailed) {
        std::fprintf(stderr, "Failed to launch ZEVUzizu: cannot create a process: %s\n", std::strerror(report.iValue));
    } else {
        char szReason[512];
        DescribeExecFailure(report.iValue, szReason, sizeof szReason);
        std::fprintf(stderr, "Failed to launch ZEVUzizu: %s: %s\n", szWorkerPath, szReason);
    }
    return 1;
}
