#include "readiness.h"

#include "config.h"
#include "monotonic_clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Waits for the report until the deadline. Returns 1 with *pRunning set,
// 0 when the supervisor closed its end without one, -1 at the deadline.
int ReadReport(int iChannel, pid_t* pRunning)
{
    const long long llDeadline = MonotonicMs() + iReadyTimeoutSeconds * 1000LL;
    char* pNext = reinterpret_cast<char*>(pRunning);
    std::size_t uLeft = sizeof *pRunning;
    while (uLeft > 0) {
        const long long llLeftMs = llDeadline - MonotonicMs();
        pollfd channel = {iChannel, POLLIN, 0};
        const int iReady = llLeftMs > 0 ? poll(&channel, 1, static_cast<int>(llLeftMs)) : 0;
        if (iReady == 0) {
            return -1;
        }
        if (iReady < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        const ssize_t iRead = read(iChannel, pNext, uLeft);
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

// The supervisor is gone without a word: say how it ended.
void DescribeEarlyEnd(pid_t pSupervisor)
{
    int iStatus = 0;
    if (waitpid(pSupervisor, &iStatus, 0) != pSupervisor) {
        std::fprintf(stderr, "ZEVUzizu supervisor (PID %d) ended before it was ready\n", static_cast<int>(pSupervisor));
    } else if (WIFSIGNALED(iStatus)) {
        std::fprintf(stderr, "ZEVUzizu supervisor (PID %d) ended before it was ready: killed by signal %d (%s)\n",
                     static_cast<int>(pSupervisor), WTERMSIG(iStatus), strsignal(WTERMSIG(iStatus)));
    } else {
        std::fprintf(stderr, "ZEVUzizu supervisor (PID %d) ended before it was ready: exit status %d\n",
                     static_cast<int>(pSupervisor), WEXITSTATUS(iStatus));
    }
}

}  // namespace

void ReportToLauncher(int iChannel, pid_t pRunning)
{
    // A launcher that is gone must not kill us with SIGPIPE.
    (void)!send(iChannel, &pRunning, sizeof pRunning, MSG_NOSIGNAL);
    close(iChannel);
}

int AwaitSupervisor(pid_t pSupervisor, int iChannel)
{
    pid_t pRunning = 0;
    const int iReport = ReadReport(iChannel, &pRunning);
    close(iChannel);
    if (iReport < 0) {
        std::fprintf(stderr, "ZEVUzizu supervisor (PID %d) not ready after %d seconds\n", static_cast<int>(pSupervisor),
                     iReadyTimeoutSeconds);
        return 1;
    }
    if (iReport == 0) {
        DescribeEarlyEnd(pSupervisor);
        return 1;
    }
    if (pRunning > 0) {
        std::fprintf(stderr, "ZEVUzizu already running (PID %d)\n", static_cast<int>(pRunning));
        return 1;
    }
    if (pRunning < 0) {
        std::fprintf(stderr, "ZEVUzizu already running\n");
        return 1;
    }
    return 0;
}
