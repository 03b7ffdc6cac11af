// The floor of the restart gap without copying the supervisor: posix_spawn
// of the worker (glibc creates it with CLONE_VM | CLONE_VFORK), blocking
// wait, and nothing else, in a process as small as the watchdog's
// supervisor.
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    for (;;) {
        pid_t worker = 0;
        if (posix_spawn(&worker, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 1;
        int status = 0;
        waitpid(worker, &status, 0);
    }
}
