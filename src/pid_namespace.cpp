#include "pid_namespace.h"

#include <sys/stat.h>

Answer InTheMachinesPidNamespace()
{
    // The machine's own PID namespace has this fixed inode number; every
    // other one has another.
    constexpr ino_t uInitialPidNamespace = 0xEFFFFFFCU;
    struct stat pidNamespace = {};
    if (stat("/proc/self/ns/pid", &pidNamespace) != 0) {
        return kCannotTell;
    }
    return pidNamespace.st_ino == uInitialPidNamespace ? kYes : kNo;
}
