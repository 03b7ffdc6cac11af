// The helper that the init script, the unit's stop step and the prerm ask
// what the program itself would judge: which processes are this
// installation's supervisors, and which worker the files in /run record
// while it still runs. No script judges either again its own way.
//
//   zevuzizu-watchdog-query supervisors       their ids, one a line
//   zevuzizu-watchdog-query recorded-worker   the worker's id, or nothing
//
// Exits 0 having answered, 2 for any other argument.
#include "config.h"
#include "this_program.h"
#include "worker_record.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

// The supervisors that it names run the installed program, not this one.
extern const char* const szThisProgram = szInstalledProgram;

int main(int iArgs, char** aszArgs)
{
    if (iArgs == 2 && std::strcmp(aszArgs[1], "supervisors") == 0) {
        long long aIds[64];
        const int iCount = ListSupervisors(aIds, 64);
        for (int i = 0; i < iCount; ++i) {
            std::printf("%lld\n", aIds[i]);
        }
        return 0;
    }
    if (iArgs == 2 && std::strcmp(aszArgs[1], "recorded-worker") == 0) {
        WorkerRecord record;
        int iPidFd = -1;
        if (FindRunningWorkerRecordedInRun(&record, &iPidFd) == kYes) {
            std::printf("%d\n", static_cast<int>(record.pWorker));
        }
        if (iPidFd >= 0) {
            close(iPidFd);
        }
        return 0;
    }
    std::fprintf(stderr, "usage: %s supervisors|recorded-worker\n", aszArgs[0]);
    return 2;
}
