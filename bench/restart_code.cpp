// Traces the user code of one restart of a supervisor (see restart_code.h).
#include "restart_code.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

#if defined(__x86_64__)

namespace {

struct Mapping {
    unsigned long long from = 0;
    unsigned long long to = 0;
    std::string name;
};

// The supervisor's executable mappings, each named by its file's last
// component ("[vdso]" for the vDSO).
std::vector<Mapping> CodeMappings(pid_t pid)
{
    std::vector<Mapping> mappings;
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, path;
        fields >> range >> permissions >> offset >> device >> inode >> path;
        const auto dash = range.find('-');
        if (permissions.find('x') == std::string::npos || dash == std::string::npos) continue;
        mappings.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                            std::stoull(range.substr(dash + 1), nullptr, 16), path.substr(path.rfind('/') + 1)});
    }
    return mappings;
}

// Waits for the tracee's next stop, up to the deadline; false where it
// ended or did not stop in time.
bool AwaitStop(pid_t pid, std::chrono::steady_clock::time_point deadline, int* pStatus)
{
    for (;;) {
        const pid_t stopped = waitpid(pid, pStatus, WNOHANG | __WALL);
        if (stopped == pid) return WIFSTOPPED(*pStatus);
        if (stopped < 0 || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The signal that a stop holds back for the tracee, which it must still
// receive; none for the tracer's own stops.
int SignalToPass(int status)
{
    const int signal = WSTOPSIG(status);
    return signal == (SIGTRAP | 0x80) || signal == SIGTRAP || (status >> 16) == PTRACE_EVENT_STOP ? 0 : signal;
}

std::string Traced(pid_t pid, double seconds, RestartCode* pCode)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    int status = 0;
    if (ptrace(PTRACE_INTERRUPT, pid, 0, 0) != 0 || !AwaitStop(pid, deadline, &status)) {
        return "the supervisor did not stop";
    }
    user_regs_struct registers = {};
    ptrace(PTRACE_GETREGS, pid, 0, &registers);
    const auto wait = static_cast<long long>(registers.orig_rax);
    if (wait < 0) return "the supervisor was not in a wait";

    // To the return of that wait: the restart begins there.
    int signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, 0, signal) != 0 || !AwaitStop(pid, deadline, &status)) {
            return "the supervisor did not restart its worker in time";
        }
        signal = SignalToPass(status);
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        ptrace(PTRACE_GETREGS, pid, 0, &registers);
        const bool entry = static_cast<long long>(registers.rax) == -ENOSYS;
        if (!entry && static_cast<long long>(registers.orig_rax) == wait) break;
    }

    // One instruction at a time, to the entry of the same wait.
    const std::vector<Mapping> mappings = CodeMappings(pid);
    std::map<std::string, std::set<unsigned long long>> lines;
    constexpr long long llMostSteps = 1000000;
    for (; pCode->instructions < llMostSteps; ++pCode->instructions) {
        ptrace(PTRACE_GETREGS, pid, 0, &registers);
        errno = 0;
        const long word = ptrace(PTRACE_PEEKTEXT, pid, registers.rip, 0);
        const bool atSyscall = errno == 0 && (word & 0xffff) == 0x050f;
        if (atSyscall && static_cast<long long>(registers.rax) == wait) break;
        std::string object = "?";
        for (const Mapping& mapping : mappings) {
            if (registers.rip >= mapping.from && registers.rip < mapping.to) object = mapping.name;
        }
        lines[object].insert(registers.rip >> 6);
        // Each step is awaited at once: a slower one would let the clock's
        // reading in the vDSO, which retries where it was interrupted, never
        // end. A step into a system call waits no longer than the call (a
        // new process's exec).
        if (ptrace(PTRACE_SINGLESTEP, pid, 0, signal) != 0 || waitpid(pid, &status, __WALL) != pid ||
            !WIFSTOPPED(status)) {
            return "the supervisor ended while it was traced";
        }
        signal = SignalToPass(status);
    }
    if (pCode->instructions == llMostSteps) return "the restart did not come back to its wait";
    for (const auto& [object, objectLines] : lines) pCode->lines[object] = objectLines.size();
    return "";
}

}  // namespace

RestartCode TraceRestartCode(pid_t supervisor, double seconds)
{
    RestartCode code;
    if (ptrace(PTRACE_SEIZE, supervisor, 0, PTRACE_O_TRACESYSGOOD) != 0) {
        code.failure = std::string("cannot trace the supervisor: ") + std::strerror(errno);
        return code;
    }
    code.failure = Traced(supervisor, seconds, &code);
    ptrace(PTRACE_DETACH, supervisor, 0, 0);
    return code;
}

#else

RestartCode TraceRestartCode(pid_t, double)
{
    RestartCode code;
    code.failure = "traced on x86-64 alone";
    return code;
}

#endif
