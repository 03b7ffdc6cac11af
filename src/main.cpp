// zevuzizu-watchdog: starts the message-queue worker of the mail server and
// keeps it running.
//
// The process that the user starts, the launcher, asks the single-instance
// lock and the PID file whether an instance runs, forks off the supervisor
// and returns as soon as the supervisor is ready. The supervisor opens the
// system log, takes the single-instance lock, writes the PID file, tells
// the launcher, and runs the supervision loop, whose first worker's launch
// the launcher awaits, until a stop request or a failure ends it. A
// launcher that is the first process of its PID namespace (a container's),
// or that is asked to (--foreground), stays instead, as the init of what
// it started, until the supervisor has ended.

#include "config.h"
#include "instance_lock.h"
#include "foreground.h"
#include "pid_file.h"
#include "plain_file.h"
#include "readiness.h"
#include "running_instance.h"
#include "service_manager.h"
#include "signals.h"
#include "state_file.h"
#include "status_query.h"
#include "supervision_loop.h"
#include "system_log.h"
#include "this_program.h"
#include "worker_lock.h"
#include "worker_record.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The launcher's channel while it awaits the start, where it is to say on
// its standard error what the log says of a start that goes on degraded;
// -1 where the log reaches standard error itself (a launcher that stays).
int iTellLauncher = -1;

// Logs how the start goes on without something (a lock that any account
// could hold, no state, no PID file), and has the launcher say it too: a
// terminal, or a container without /dev/log, sees no system log.
template <typename... Arguments>
void LogDegraded(const char* szFormat, Arguments... arguments)
{
    char szText[512];
    std::snprintf(szText, sizeof szText, szFormat, arguments...);
    LogMessage(LOG_ERR, "%s", szText);
    if (iTellLauncher >= 0) {
        ReportWarning(iTellLauncher, szText);
    }
}

void SayRunning(long long llId)
{
    if (llId > 0) {
        std::fprintf(stderr, "ZEVUzizu already running (PID %lld)\n", llId);
    } else {
        std::fprintf(stderr, "ZEVUzizu already running\n");
    }
}

// Steps of the launcher before its fork. Returns true, having said so, when
// an instance runs. Where no supervisor runs, the PID file is stale, and is
// deleted while the locks keep any supervisor from starting meanwhile;
// where it cannot be told, the supervisor decides.
bool FindRunningInstance()
{
    RunningInstance found;
    JudgeRunningInstance(false, &found);
    if (found.eRuns == kYes) {
        SayRunning(found.llSupervisor);
    } else if (found.eRuns == kNo && found.bPidFileNumber) {
        DeleteStalePidFile(found.pidFile);
    }
    ReleaseInstanceLock(&found.lock);
    return found.eRuns == kYes;
}

// Makes room for the record of every worker in both files that keep it,
// the lock file (`pRecords->aFd[0]`) and the record file, which is opened
// here: a start whose record could not be written would leave a worker
// that the next supervisor cannot find, and run a second one beside it
// once this one is killed. Returns false, having said so, where neither
// can keep it (a full /run); one that can is enough.
bool KeepWorkerRecords(int iLauncher, RecordFiles* pRecords)
{
    const char* szLockProblem = ReserveInPlace(pRecords->aFd[0], uWorkerRecordSize);
    const char* szRecordProblem = nullptr;
    pRecords->aFd[1] = OpenRecordFile(&szRecordProblem);
    if (pRecords->aFd[1] >= 0) {
        szRecordProblem = ReserveInPlace(pRecords->aFd[1], uWorkerRecordSize);
    }
    if (szLockProblem != nullptr && szRecordProblem != nullptr) {
        LogMessageReportedByLauncher(LOG_ERR, "Cannot keep ZEVUzizu worker record in %s: %s; not starting", szLockFile,
                                     szLockProblem);
        ReportStartFailure(iLauncher, "worker record", szLockFile, szLockProblem);
        return false;
    }
    if (szLockProblem != nullptr) {
        LogDegraded("Cannot keep ZEVUzizu worker record in %s: %s", szLockFile, szLockProblem);
    }
    if (szRecordProblem != nullptr) {
        LogDegraded("Cannot keep ZEVUzizu worker record in %s: %s", szRecordFile, szRecordProblem);
        if (pRecords->aFd[1] >= 0) {
            close(pRecords->aFd[1]);
            pRecords->aFd[1] = -1;
        }
    }
    return true;
}

// Takes the single-instance lock, for the supervisor's whole life, and logs
// what became of it. Returns false when the supervisor must not go on.
// Where the lock lies in /run, which no other account can write, *pRecords
// receives its descriptor and that of the record file beside it: both keep
// the record of the last worker.
bool TakeInstanceLock(int iLauncher, RecordFiles* pRecords)
{
    InstanceLock lock;
    const LockResult eLock = LockInstance(&lock);
    // One that holds another lock file (one that /run was judged otherwise
    // for, or one that was deleted since) runs as well. Two that hold
    // different ones also took the one beside the PID file first, which
    // only one of them can have; where that one was not to be had, of two
    // that start together, the younger gives way.
    const pid_t pElsewhere =
        eLock == kLockHeld ? 0 : static_cast<pid_t>(SupervisorHoldingALock(true));
    if (eLock == kLockHeld || pElsewhere > 0) {
        // The supervisor that holds the lock runs, or is starting.
        const pid_t pRunning = eLock == kLockHeld ? lock.pHolder : pElsewhere;
        if (pRunning > 0) {
            LogMessageReportedByLauncher(LOG_ERR, "ZEVUzizu already running (PID %d)", static_cast<int>(pRunning));
        } else {
            LogMessageReportedByLauncher(LOG_ERR, "ZEVUzizu already running");
        }
        ReportRunning(iLauncher, pRunning);
        return false;
    }
    if (lock.szUnprotected != nullptr) {
        LogDegraded("Cannot lock ZEVUzizu lock file %s: %s; using %s, which any account that can write %s can hold",
                    szLockFile, lock.szUnprotected, szQueueLockFile, szQueueDirectory);
    }
    if (eLock == kLockFailed) {
        LogMessageReportedByLauncher(LOG_ERR, "Cannot lock ZEVUzizu lock file %s: %s; not starting", lock.szPath,
                                     lock.szReason);
        ReportStartFailure(iLauncher, "lock file", lock.szPath, lock.szReason);
        return false;
    }
    if (eLock == kLockMissing) {
        // No place for a lock file at all: supervise anyway.
        LogDegraded("Cannot lock ZEVUzizu lock file %s: %s", lock.szPath, lock.szReason);
    }
    if (eLock == kLockTaken && lock.szUnprotected == nullptr) {
        pRecords->aFd[0] = lock.iFd;
        return KeepWorkerRecords(iLauncher, pRecords);
    }
    return true;
}

}  // namespace

// The program that counts as this one, where another process may run it.
extern const char* const szThisProgram = "/proc/self/exe";

int main(int argc, char* argv[])
{
    // A launcher that stays takes stop and restart requests from its first
    // line on: a runtime may send its stop at once, and the first process
    // of a namespace would lose one that it has no handler for. Held back,
    // each waits to be passed on once the supervisor runs.
    const bool bStays = StaysInForeground(argc, argv);
    sigset_t launcherMask;
    if (bStays) {
        BlockControlSignals(&launcherMask);
    }
    // A question about the state starts nothing and sends no signal.
    if (const StatusForm eForm = AskedStatus(argc, argv); eForm != kNoStatus) {
        return ShowStatus(eForm);
    }
    if (!bStays && UnderAContainersFirstProcess()) {
        std::fprintf(stderr, "ZEVUzizu launcher: the first process of this container is its parent, and the container "
                             "ends, with the worker, once the launcher returns: give --foreground\n");
    }
    if (bStays) {
        AdoptOrphans();
        // Its children must stay to be reaped: the supervisor's status is
        // the launcher's.
        signal(SIGCHLD, SIG_DFL);
        AlsoLogToStandardError();
    }
    TakeServiceManagerSocket(!bStays);

    // Launcher.
    if (FindRunningInstance()) {
        return 1;
    }
    // A launcher that stays shares its supervisor's opening of the queue's
    // worker lock, and with it the lock, until it ends: after its
    // supervisor, and after the worker of one that was killed.
    int iWorkerLock = bStays ? OpenWorkerLock() : -1;
    int aChannel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aChannel) != 0) {
        std::fprintf(stderr, "Cannot start ZEVUzizu supervisor: socketpair: %s\n", std::strerror(errno));
        return 1;
    }
    // The supervisor starts with stop and restart requests held back until
    // its handlers are in place: one that comes earlier (a Ctrl-C or a
    // hangup of the terminal, say) is then handled, not fatal. The
    // launcher takes its own mask back at once, unless it stays: it then
    // keeps them held back for its supervisor.
    if (!bStays) {
        BlockControlSignals(&launcherMask);
    }
    const pid_t pSupervisor = fork();
    if (pSupervisor != 0) {
        const int iForkError = errno;
        if (!bStays) {
            sigprocmask(SIG_SETMASK, &launcherMask, nullptr);
        }
        if (pSupervisor < 0) {
            std::fprintf(stderr, "Cannot start ZEVUzizu supervisor: fork: %s\n", std::strerror(iForkError));
            return 1;
        }
        close(aChannel[1]);
        const int iStatus = AwaitSupervisor(pSupervisor, aChannel[0]);
        return bStays ? ServeInForeground(pSupervisor, iStatus) : iStatus;
    }
    // Under a launcher that stays, a terminal's Ctrl-C reaches the whole
    // foreground process group: the supervisor and its workers keep out of
    // it, in a session of their own, so that the launcher's is the only
    // request, passed on once, and the worker is asked once.
    if (bStays) {
        setsid();
    }
    close(aChannel[0]);
    const int iLauncher = aChannel[1];

    // Supervisor start-up. It keeps the launcher's session and process group
    // (unless the launcher stays), working directory, umask, environment and
    // standard streams: every worker inherits them in turn. The log comes first, so that what goes
    // wrong with the lock or the PID file can be told.
    InstallSignalHandlers();
    OpenSystemLog();

    iTellLauncher = bStays ? -1 : iLauncher;
    RecordFiles records;
    if (!TakeInstanceLock(iLauncher, &records)) {
        CloseSystemLog();
        return 1;
    }

    // The state is kept in /run only where the lock there is ours: no
    // other account can then have put anything at its path.
    const char* szStateProblem = OpenStateFile(records.aFd[0] >= 0);
    if (szStateProblem != nullptr) {
        LogDegraded("Cannot write ZEVUzizu state file %s: %s", szStateFile, szStateProblem);
    }

    struct stat pidFile = {};
    const char* szPidFileProblem = WritePidFile(&pidFile);
    if (szPidFileProblem != nullptr) {
        // Supervision goes on without a PID file, but not silently.
        LogDegraded("Cannot write ZEVUzizu PID file %s: %s", szPidFile, szPidFileProblem);
    }
    ReportReady(iLauncher);
    iTellLauncher = -1;

    // The launcher returns once the first worker is launched.
    if (iWorkerLock < 0) {
        iWorkerLock = OpenWorkerLock();
    }
    const int iStatus = SuperviseWorkers(iLauncher, records, bStays, iWorkerLock);

    // Deleted while the lock is still held, so that no supervisor can start
    // in between and then lose its file.
    if (szPidFileProblem == nullptr) {
        DeletePidFile(pidFile);
    }
    CloseSystemLog();
    return iStatus;
}
