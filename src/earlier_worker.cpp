#include "earlier_worker.h"

#include "config.h"
#include "readiness.h"
#include "signals.h"
#include "state_file.h"
#include "system_log.h"
#include "worker_lock.h"
#include "worker_record.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Where no pidfd can be had (kernels before 5.3, some filters), the
// worker's /proc entry is looked at this often; so is a SIGINT that its
// mask holds back.
constexpr timespec recheck = {0, 100'000'000L};

}  // namespace

void AwaitWorkerElsewhere(int iWorkerLock, int* piLauncher)
{
    if (iWorkerLock < 0) {
        return;
    }
    sigset_t requestsLetIn;
    WaitSignalMask(&requestsLetIn);
    bool bWaiting = false;
    while (bStop == 0 && !TakeWorkerLock(iWorkerLock)) {
        const int iError = errno;
        const char* szReason = std::strerror(iError);
        const Answer eHeld =
            iError == EAGAIN || iError == EACCES ? WorkerLockHeldElsewhere(iWorkerLock, &szReason) : kCannotTell;
        if (eHeld == kCannotTell) {
            // A file system that keeps no such lock: no other namespace's
            // worker can be seen, and none of ours can be shown.
            LogMessage(LOG_ERR, "Cannot lock ZEVUzizu worker lock file %s: %s", szWorkerLockFile, szReason);
            return;
        }
        if (eHeld == kYes && !bWaiting) {
            bWaiting = true;
            LogMessage(LOG_NOTICE, "ZEVUzizu worker of an earlier supervisor still runs, as %s tells; waiting for it to end",
                       szWorkerLockFile);
            ShowWaitingForEarlier(0);
            if (*piLauncher >= 0) {
                ReportWaiting(*piLauncher, 0);
                ReleaseLauncher(*piLauncher);
                *piLauncher = -1;
            }
        }
        if (eHeld == kYes) {
            ppoll(nullptr, 0, &recheck, &requestsLetIn);
        }
    }
}

void AwaitEarlierWorker(const RecordFiles& records, int* piLauncher)
{
    WorkerRecord record;
    int iPidFd = -1;
    // A record that cannot be read names no worker to wait for: none runs
    // that a record of these files would name (see RecordFiles).
    if (FindRunningRecordedWorker(records, &record, &iPidFd) != kYes) {
        return;
    }
    LogMessage(LOG_NOTICE, "ZEVUzizu worker (PID %d) of an earlier supervisor still runs; waiting for it to end",
               static_cast<int>(record.pWorker));
    // Requests reach it as they would reach a worker of ours: a stop is
    // forwarded every time, a restart asks it if it was not asked, and the
    // supervisor goes on only once it has ended. It is asked now, whatever
    // the kernel did.
    bSent = 0;
    bAsked = 0;
    bAskedBehindMask = 0;
    iQueuePidFd = iPidFd;
    pQueue = record.pWorker;
    ShowWaitingForEarlier(record.pWorker);
    if (*piLauncher >= 0) {
        ReportWaiting(*piLauncher, record.pWorker);
        ReleaseLauncher(*piLauncher);
        *piLauncher = -1;
    }
    if (RecordedWorkerRuns(record)) {
        AskWorkerToEnd();
    }
    sigset_t requestsLetIn;
    WaitSignalMask(&requestsLetIn);
    while (RecordedWorkerRuns(record)) {
        // Requests are let in only within the wait; the handler passes
        // them on to that worker, and the wait goes on until it has ended.
        pollfd ended = {iPidFd, POLLIN, 0};
        const timespec* pTimeout = iPidFd < 0 ? &recheck : nullptr;
        const int iReady = ppoll(&ended, iPidFd >= 0 ? 1 : 0, pTimeout, &requestsLetIn);
        if (iReady > 0) {
            break;
        }
        if (iReady < 0 && errno != EINTR) {
            // The pidfd cannot be waited on: look every so often instead.
            nanosleep(&recheck, nullptr);
        }
    }
    pQueue = 0;
    StopWatchingSigint();
    iQueuePidFd = -1;
    if (iPidFd >= 0) {
        close(iPidFd);
    }
}
