#include "earlier_worker.h"

#include "readiness.h"
#include "signals.h"
#include "system_log.h"
#include "worker_record.h"

#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Where no pidfd can be had (kernels before 5.3, some filters), the
// worker's /proc entry is looked at this often.
constexpr timespec recheck = {0, 100'000'000L};

}  // namespace

void AwaitEarlierWorker(int iRecordFd, int* piLauncher)
{
    WorkerRecord record;
    if (iRecordFd < 0 || !ReadWorkerRecord(iRecordFd, &record)) {
        return;
    }
    // Opened before the record is checked: from then on it names this one
    // process, whatever takes its id later.
    const int iPidFd = static_cast<int>(syscall(SYS_pidfd_open, record.pWorker, 0));
    if (!RecordedWorkerRuns(record)) {
        if (iPidFd >= 0) {
            close(iPidFd);
        }
        return;
    }
    LogMessage(LOG_NOTICE, "ZEVUzizu worker (PID %d) of an earlier supervisor still runs; waiting for it to end",
               static_cast<int>(record.pWorker));
    if (*piLauncher >= 0) {
        ReportWaiting(*piLauncher, record.pWorker);
        close(*piLauncher);
        *piLauncher = -1;
    }
    sigset_t requestsLetIn;
    sigprocmask(SIG_BLOCK, nullptr, &requestsLetIn);
    WithoutControlSignals(&requestsLetIn);
    while (bStop == 0 && RecordedWorkerRuns(record)) {
        // Requests are let in only within the wait, which they end.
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
    if (iPidFd >= 0) {
        close(iPidFd);
    }
}
