#include "earlier_worker.h"

#include "readiness.h"
#include "sigint_state.h"
#include "signals.h"
#include "system_log.h"
#include "worker_record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <elf.h>
#include <fcntl.h>

#include <poll.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Where no pidfd can be had (kernels before 5.3, some filters), the
// worker's /proc entry is looked at this often.
constexpr timespec recheck = {0, 100'000'000L};

// Whether the effective and file-system ids on the "Uid:" or "Gid:" line
// `szLine` (real, effective, saved, file-system) are both `uId`.
bool IdsAre(const char* szLine, unsigned long uId)
{
    char* pAt = nullptr;
    std::strtoul(szLine, &pAt, 10);
    const unsigned long uEffective = std::strtoul(pAt, &pAt, 10);
    std::strtoul(pAt, &pAt, 10);
    const unsigned long uFileSystem = std::strtoul(pAt, &pAt, 10);
    return uEffective == uId && uFileSystem == uId;
}

// Whether process `pWorker` runs with this supervisor's effective and
// file-system user and group, as its supervisor started it.
bool KeepsTheSupervisorsIds(pid_t pWorker)
{
    char szPath[32];
    std::snprintf(szPath, sizeof szPath, "/proc/%d/status", static_cast<int>(pWorker));
    std::FILE* pStatus = std::fopen(szPath, "re");
    if (pStatus == nullptr) {
        return false;
    }
    int iSame = 0;
    char szLine[256];
    while (std::fgets(szLine, sizeof szLine, pStatus) != nullptr) {
        if (std::strncmp(szLine, "Uid:", 4) == 0 && IdsAre(szLine + 4, geteuid())) {
            ++iSame;
        }
        if (std::strncmp(szLine, "Gid:", 4) == 0 && IdsAre(szLine + 4, getegid())) {
            ++iSame;
        }
    }
    std::fclose(pStatus);
    return iSame == 2;
}

// Whether process `pWorker` was executed with AT_SECURE clear: not a
// set-user-ID or set-group-ID program, nor one that gained capabilities.
bool ExecutedPlainly(pid_t pWorker)
{
    char szPath[32];
    std::snprintf(szPath, sizeof szPath, "/proc/%d/auxv", static_cast<int>(pWorker));
    const int iFd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        return false;
    }
    unsigned long aEntry[2];
    bool bPlain = false;
    while (read(iFd, aEntry, sizeof aEntry) == static_cast<ssize_t>(sizeof aEntry) && aEntry[0] != AT_NULL) {
        if (aEntry[0] == AT_SECURE) {
            bPlain = aEntry[1] == 0;
        }
    }
    close(iFd);
    return bPlain;
}

// Whether the kernel asked the worker of a supervisor that died to end, as
// far as it can be told now. It clears the request that the worker arms
// (PR_SET_PDEATHSIG) when the worker changes its effective or file-system
// user or group, as a server that drops root does, and when it executes a
// set-user-ID, set-group-ID or capable program; and a worker that ignores
// SIGINT threw the kernel's away. Where any of that cannot be read, it
// counts as not asked: one SIGINT too many costs at most a hurried
// shutdown, one too few leaves a worker that nothing stops. A worker that
// ignored SIGINT when its supervisor died, and listens again now, cannot be
// told from one that heard it.
bool KernelAskedIt(pid_t pWorker)
{
    return KeepsTheSupervisorsIds(pWorker) && ExecutedPlainly(pWorker) && !ReadSigintState(pWorker).bIgnored;
}

}  // namespace

void AwaitEarlierWorker(const RecordFiles& records, int* piLauncher)
{
    WorkerRecord record;
    int iPidFd = -1;
    if (!FindRunningRecordedWorker(records, &record, &iPidFd)) {
        return;
    }
    LogMessage(LOG_NOTICE, "ZEVUzizu worker (PID %d) of an earlier supervisor still runs; waiting for it to end",
               static_cast<int>(record.pWorker));
    if (*piLauncher >= 0) {
        ReportWaiting(*piLauncher, record.pWorker);
        close(*piLauncher);
        *piLauncher = -1;
    }
    // Requests reach it as they would reach a worker of ours: a stop is
    // forwarded every time, a restart asks it if it was not asked, and the
    // supervisor goes on only once it has ended. It is asked now if the
    // kernel did not ask it.
    bSent = 0;
    bAsked = KernelAskedIt(record.pWorker) ? 1 : 0;
    bAskedBehindMask = 0;
    iQueuePidFd = iPidFd;
    pQueue = record.pWorker;
    if (bAsked == 0 && RecordedWorkerRuns(record)) {
        AskWorkerToEnd();
    }
    sigset_t requestsLetIn;
    sigprocmask(SIG_BLOCK, nullptr, &requestsLetIn);
    WithoutControlSignals(&requestsLetIn);
    while (RecordedWorkerRuns(record)) {
        // Requests are let in only within the wait; the handler passes
        // them on to that worker, and the wait goes on until it has ended.
        pollfd ended = {iPidFd, POLLIN, 0};
        const int iReady = ppoll(&ended, iPidFd >= 0 ? 1 : 0, iPidFd >= 0 ? nullptr : &recheck, &requestsLetIn);
        if (iReady > 0) {
            break;
        }
        if (iReady < 0 && errno != EINTR) {
            // The pidfd cannot be waited on: look every so often instead.
            nanosleep(&recheck, nullptr);
        }
    }
    pQueue = 0;
    iQueuePidFd = -1;
    if (iPidFd >= 0) {
        close(iPidFd);
    }
}
