#include "running_instance.h"

#include "pid_file.h"
#include "this_program.h"

void JudgeRunningInstance(bool bLookOnly, RunningInstance* pFound)
{
    const LockResult eLock = bLookOnly ? LookAtInstanceLock(&pFound->lock) : ConsultInstanceLock(&pFound->lock);
    if (eLock == kLockHeld) {
        pFound->eRuns = kYes;
        pFound->llSupervisor = pFound->lock.pHolder;
        return;
    }
    // A supervisor of this build may hold the other lock file, or one that
    // was deleted or replaced since: it runs, and its PID file is not stale.
    const long long llElsewhere = SupervisorHoldingALock(false);
    if (llElsewhere > 0) {
        pFound->eRuns = kYes;
        pFound->llSupervisor = llElsewhere;
        return;
    }
    // A file that is absent, not a plain file, or holds no number names no
    // instance.
    pFound->bPidFileNumber = ReadPidFile(&pFound->llPidFileId, &pFound->pidFile);
    const bool bNumber = pFound->bPidFileNumber;
    if (eLock != kLockTaken) {
        // Where the lock cannot be consulted, nothing proves a supervisor
        // but a process of this account that runs this program, which the
        // PID file names. Another account's never counts, whatever it runs.
        const bool bOurs = bNumber && RunsThisProgramAsUs(pFound->llPidFileId);
        pFound->eRuns = bOurs ? kYes : kCannotTell;
        pFound->llSupervisor = bOurs ? pFound->llPidFileId : 0;
        pFound->szWhy = pFound->lock.szReason;
        return;
    }
    // No supervisor holds the lock: the PID file is stale, whoever has its
    // id now (after a power loss, often some other process), unless it is
    // a supervisor of an earlier build, which holds a lock of its own kind.
    const bool bEarlier = bNumber && IsEarlierBuildSupervisor(pFound->llPidFileId);
    pFound->eRuns = bEarlier ? kYes : kNo;
    pFound->llSupervisor = bEarlier ? pFound->llPidFileId : 0;
}
