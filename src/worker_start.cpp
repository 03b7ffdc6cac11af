#include "worker_start.h"

#include "config.h"
#include "worker_record.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The argument vector is char* for historical reasons; it is never written
// through.
char* const apWorkerArguments[] = {const_cast<char*>(szWorkerPath), const_cast<char*>(szWorkerMode), nullptr};

// The new process's stack. The supervisor is suspended while the new
// process runs, until the exec, so one stack serves every start, and
// nothing is mapped for it. It is defined before the variables that a
// restart touches: the compiler places them in the reverse order, so they
// share a page with the supervisor's others, and the stack lies after.
alignas(64) char aNewProcessStack[64 * 1024];

// The new process shares the supervisor's memory until its exec (below):
// what it needs is laid out here beforehand, and what it reports is read
// from here once it has executed the server or ended.
struct NewProcess {
    sigset_t workerMask;
    RecordFiles records;
    char szBoot[40] = {};
    pid_t pSupervisor = 0;
    bool bLauncherAsks = false;  // the kernel is not to ask the worker
    int iExecError = 0;    // set by a new process whose exec failed
    int iRecordError = 0;  // set by a new process that could write its record nowhere
};

NewProcess newProcess;

// The kernel's own sigaction for SIG_DFL with no flags and nothing held
// back is all zeros, whatever the architecture lays it out as.
struct alignas(16) KernelDefaultAction {
    unsigned char aBytes[256] = {};
};

const KernelDefaultAction defaultAction{};

constexpr long lKernelSigsetSize = _NSIG / 8;

// The signals that the supervisor handles.
constexpr int aHandledSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGALRM};

// Every argument is passed, the unused ones as 0: a 64-bit file offset
// takes two of them on 32-bit hosts, after a padding one on some.
long RawCall(long lNumber, long lA = 0, long lB = 0, long lC = 0, long lD = 0)
{
    return syscall(lNumber, lA, lB, lC, lD, 0L, 0L);
}

// The new process's own start time, from its /proc entry; 0 where /proc
// cannot tell.
__attribute__((no_sanitize("address"))) unsigned long long OwnStartTime()
{
    static constexpr char szSelf[] = "/proc/self/stat";
    const long lFd = RawCall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(szSelf), O_RDONLY | O_CLOEXEC);
    if (lFd < 0) {
        return 0;
    }
    char szStat[1024];
    const long lRead = RawCall(SYS_read, lFd, reinterpret_cast<long>(szStat), sizeof szStat);
    RawCall(SYS_close, lFd);
    return lRead > 0 ? StartTimeInStat(szStat, static_cast<std::size_t>(lRead)) : 0;
}

// What the new process does before it becomes the server. It runs on the
// supervisor's memory, so it makes system calls directly and touches
// nothing of the supervisor's but what `newProcess` lays out and reports:
// not even a sanitizer's wrapper of a library call may keep state here.
//
// It starts with the handled signals blocked (the supervision loop holds
// them back but within its waits), and sets them back to their defaults
// before it lets any in: no handler of the supervisor ever runs in it, and
// a SIGINT forwarded in the instant after its creation ends it. Any other
// signal has no handler of the supervisor's to run.
//
// The request to end when the supervisor ends is armed (unless the
// launcher, which stays, asks instead) and the record written before the
// parent is checked: a supervisor that died before that has left no one to
// ask, and no worker is started; one that dies after finds the record
// written, whoever looks for its worker.
__attribute__((no_sanitize("address"))) int BecomeWorker(void* pArgument)
{
    NewProcess* pNew = static_cast<NewProcess*>(pArgument);
    for (const int iSignal : aHandledSignals) {
        RawCall(SYS_rt_sigaction, iSignal, reinterpret_cast<long>(&defaultAction), 0, lKernelSigsetSize);
    }
    if (!pNew->bLauncherAsks) {
        RawCall(SYS_prctl, PR_SET_PDEATHSIG, SIGINT);
    }
    // The record file is used only beside the lock file in /run. A worker
    // whose record is in neither file would be lost to the next supervisor.
    if (pNew->records.aFd[0] >= 0) {
        char aRecord[uWorkerRecordSize];
        FormatWorkerRecord(pNew->szBoot, static_cast<pid_t>(RawCall(SYS_getpid)), OwnStartTime(), aRecord);
        bool bRecorded = false;
        for (const int iFd : pNew->records.aFd) {
            if (iFd >= 0) {
                const long lWritten = RawCall(SYS_pwrite64, iFd, reinterpret_cast<long>(aRecord), sizeof aRecord, 0);
                bRecorded = bRecorded || lWritten == static_cast<long>(sizeof aRecord);
            }
        }
        if (!bRecorded) {
            pNew->iRecordError = errno != 0 ? errno : ENOSPC;
            RawCall(SYS_exit_group, 0);
        }
    }
    if (RawCall(SYS_getppid) != pNew->pSupervisor) {
        RawCall(SYS_exit_group, 0);
    }
    RawCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&pNew->workerMask), 0, lKernelSigsetSize);
    RawCall(SYS_execve, reinterpret_cast<long>(szWorkerPath), reinterpret_cast<long>(apWorkerArguments),
            reinterpret_cast<long>(environ));
    // errno lies in the supervisor's memory, which it overwrites anyway.
    pNew->iExecError = errno != 0 ? errno : ENOEXEC;
    RawCall(SYS_exit_group, iLaunchFailure);
    return iLaunchFailure;
}

}  // namespace

void PrepareWorkerStart(const sigset_t& workerMask, const RecordFiles& records, bool bLauncherAsks)
{
    newProcess.workerMask = workerMask;
    newProcess.records = records;
    newProcess.bLauncherAsks = bLauncherAsks && records.aFd[0] >= 0;
    newProcess.pSupervisor = getpid();
    ReadBootId(newProcess.szBoot);
}

// The process is created as posix_spawn creates it, with clone(CLONE_VM |
// CLONE_VFORK): nothing of the supervisor is copied, and the supervisor
// goes on only once the new process has executed the server, or failed to
// and ended. Unlike posix_spawn, this uses the clone system call that every
// host allows: some container runtimes' filters refuse clone3.
//
// It shares the supervisor's descriptors too (CLONE_FILES), and with them
// the single-instance lock, which the kernel lets go only once no process
// shares them: the exec gives the server a table of its own. A supervisor
// killed during a start thus leaves its lock held until the new process has
// written its record and executed the server, or ended, and no later
// supervisor can take the lock and write its own worker's record before
// this one lands over it.
[[gnu::hot]] pid_t StartWorker(StartFailure* peFailure, int* piError)
{
    *peFailure = kNotCreated;
    newProcess.iExecError = 0;
    newProcess.iRecordError = 0;
    const pid_t pWorker =
        clone(BecomeWorker, aNewProcessStack + sizeof aNewProcessStack, CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD,
              &newProcess);
    *piError = errno;
    if (pWorker > 0 && (newProcess.iExecError != 0 || newProcess.iRecordError != 0)) {
        // It has ended: with the launch-failure code, having written
        // nothing, or without executing the server.
        waitpid(pWorker, nullptr, 0);
        *peFailure = newProcess.iExecError != 0 ? kNotExecuted : kNotRecorded;
        *piError = newProcess.iExecError != 0 ? newProcess.iExecError : newProcess.iRecordError;
        return -1;
    }
    return pWorker;
}
