// zevuzizu-watchdog: starts the message-queue worker of the mail server and
// keeps it running.
//
// The process that the user starts, the launcher, checks the PID file for a
// running instance, forks off the supervisor and returns at once. The
// supervisor locks and writes the PID file, opens the system log and runs
// the supervision loop until a stop request or a failure ends it.

#include "config.h"
#include "pid_file.h"
#include "signals.h"
#include "supervision_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Steps of the launcher before its fork. Returns true when the PID file
// names a process that can be signalled: that counts as a running instance,
// whatever program it is.
bool FindRunningInstance()
{
    struct stat status = {};
    long long llId = 0;
    if (stat(szPidFile, &status) != 0 || !ReadPidFile(&llId)) {
        // Absent, or holding no number: the supervisor will overwrite it.
        return false;
    }
    if (IsProcessId(llId) && kill(static_cast<pid_t>(llId), 0) == 0) {
        std::fprintf(stderr, "ZEVUzizu already running (PID %lld)\n", llId);
        return true;
    }
    // No such process, or one that we may not signal: stale.
    DeleteStalePidFile();
    return false;
}

// Another supervisor holds the PID file's lock: name it, if it has written
// its id yet.
void LogDuplicate()
{
    long long llId = 0;
    if (ReadPidFile(&llId) && IsProcessId(llId)) {
        syslog(LOG_ERR, "ZEVUzizu already running (PID %lld)", llId);
    } else {
        syslog(LOG_ERR, "ZEVUzizu already running");
    }
}

}  // namespace

int main()
{
    // Launcher.
    if (FindRunningInstance()) {
        return 1;
    }
    const pid_t pSupervisor = fork();
    if (pSupervisor < 0) {
        std::fprintf(stderr, "Cannot start ZEVUzizu supervisor: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (pSupervisor > 0) {
        return 0;
    }

    // Supervisor start-up. It keeps the launcher's session, process group,
    // working directory, umask, environment and standard streams: every
    // worker inherits them in turn.
    InstallSignalHandlers();
    const int iPidFile = LockPidFile();
    const bool bPidFileWritten = iPidFile >= 0 && WritePidFile(iPidFile);
    const int iPidFileError = errno;
    openlog(szLogIdent, LOG_PID, LOG_MAIL);

    if (iPidFile < 0 && iPidFileError == EWOULDBLOCK) {
        // The file belongs to the supervisor that holds the lock.
        LogDuplicate();
        closelog();
        return 1;
    }
    if (!bPidFileWritten) {
        // Supervision goes on without a PID file, but not silently.
        syslog(LOG_ERR, "Cannot write ZEVUzizu PID file %s: %s", szPidFile, std::strerror(iPidFileError));
    }

    const int iStatus = SuperviseWorkers();

    // Delete the file while still holding its lock, so that no supervisor
    // can lock it in between and then lose it. A file we did not lock, or a
    // link planted at its path, is not ours to delete.
    if (iPidFile >= 0) {
        unlink(szPidFile);
    }
    closelog();
    return iStatus;
}
