// The floor of the restart gap: fork, exec of the worker, blocking wait,
// and nothing else, in a process as small as the watchdog's supervisor.
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    for (;;) {
        const pid_t worker = fork();
        if (worker == 0) {
            execv(argv[1], argv + 1);
            _exit(127);
        }
        int status = 0;
        waitpid(worker, &status, 0);
    }
}
