// zevuzizu-watchdog: starts the message-queue worker of the mail server and
// keeps it running.
//
// The process that the user starts, the launcher, checks the PID file for a
// running instance, forks off the supervisor and returns as soon as the
// supervisor is ready. The supervisor opens the system log, takes the
// single-instance lock, writes the PID file, tells the launcher, and runs
// the supervision loop, whose first worker's launch the launcher awaits,
// until a stop request or a failure ends it.

#include "config.h"
#include "instance_lock.h"
#include "pid_file.h"
#include "readiness.h"
#include "signals.h"
#include "supervision_loop.h"
#include "system_log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Signal 0 delivers nothing: it only tells whether a signal could be sent.
bool NamesLiveProcess(long long llId)
{
    return IsProcessId(llId) && kill(static_cast<pid_t>(llId), 0) == 0;
}

// Steps of the launcher before its fork. Returns true when the PID file
// names a process that can be signalled: that counts as a running instance,
// whatever program it is.
bool FindRunningInstance()
{
    long long llId = 0;
    struct stat file = {};
    if (!ReadPidFile(&llId, &file)) {
        // Absent, not a plain file, or holding no number: the supervisor
        // will overwrite it if it can.
        return false;
    }
    if (NamesLiveProcess(llId)) {
        std::fprintf(stderr, "ZEVUzizu already running (PID %lld)\n", llId);
        return true;
    }
    // No such process, or one that we may not signal: stale.
    DeleteStalePidFile(file);
    return false;
}

// The supervisor that holds the lock, as its PID file names it. One that
// is starting writes the file right after taking the lock, so wait a
// little for it; one that cannot write the file stays unnamed (0).
pid_t RunningSupervisor()
{
    constexpr int iTries = 200;
    constexpr timespec retry = {0, 10'000'000L};
    for (int iTry = 0; iTry < iTries; ++iTry) {
        long long llId = 0;
        struct stat file = {};
        if (ReadPidFile(&llId, &file) && NamesLiveProcess(llId)) {
            return static_cast<pid_t>(llId);
        }
        nanosleep(&retry, nullptr);
    }
    return 0;
}

}  // namespace

int main()
{
    // Launcher.
    if (FindRunningInstance()) {
        return 1;
    }
    int aChannel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aChannel) != 0) {
        std::fprintf(stderr, "Cannot start ZEVUzizu supervisor: socketpair: %s\n", std::strerror(errno));
        return 1;
    }
    // The supervisor starts with stop and restart requests held back until
    // its handlers are in place: one that comes earlier (a Ctrl-C or a
    // hangup of the terminal, say) is then handled, not fatal. The
    // launcher takes its own mask back at once.
    sigset_t launcherMask;
    BlockControlSignals(&launcherMask);
    const pid_t pSupervisor = fork();
    if (pSupervisor != 0) {
        const int iForkError = errno;
        sigprocmask(SIG_SETMASK, &launcherMask, nullptr);
        if (pSupervisor < 0) {
            std::fprintf(stderr, "Cannot start ZEVUzizu supervisor: fork: %s\n", std::strerror(iForkError));
            return 1;
        }
        close(aChannel[1]);
        return AwaitSupervisor(pSupervisor, aChannel[0]);
    }
    close(aChannel[0]);
    const int iLauncher = aChannel[1];

    // Supervisor start-up. It keeps the launcher's session, process group,
    // working directory, umask, environment and standard streams: every
    // worker inherits them in turn. The log comes first, so that what goes
    // wrong with the lock or the PID file can be told.
    InstallSignalHandlers();
    OpenSystemLog();

    bool bHeldElsewhere = false;
    const char* szLockProblem = nullptr;
    const int iLock = LockInstance(&bHeldElsewhere, &szLockProblem);
    if (bHeldElsewhere) {
        // The PID file, if any, belongs to the supervisor that holds the lock.
        const pid_t pRunning = RunningSupervisor();
        if (pRunning > 0) {
            LogMessage(LOG_ERR, "ZEVUzizu already running (PID %d)", static_cast<int>(pRunning));
        } else {
            LogMessage(LOG_ERR, "ZEVUzizu already running");
        }
        ReportRunning(iLauncher, pRunning);
        CloseSystemLog();
        return 1;
    }
    if (iLock < 0) {
        // Nothing to lock with (no queue directory, say): supervise anyway.
        LogMessage(LOG_ERR, "Cannot lock ZEVUzizu lock file %s: %s", szLockFile, szLockProblem);
    }

    struct stat pidFile = {};
    const char* szPidFileProblem = WritePidFile(&pidFile);
    if (szPidFileProblem != nullptr) {
        // Supervision goes on without a PID file, but not silently.
        LogMessage(LOG_ERR, "Cannot write ZEVUzizu PID file %s: %s", szPidFile, szPidFileProblem);
    }
    ReportReady(iLauncher);

    // The launcher returns once the first worker is launched.
    const int iStatus = SuperviseWorkers(iLauncher);

    // Deleted while the lock is still held, so that no supervisor can start
    // in between and then lose its file.
    if (szPidFileProblem == nullptr) {
        DeletePidFile(pidFile);
    }
    CloseSystemLog();
    return iStatus;
}
