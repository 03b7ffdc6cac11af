#include "injector.h"

#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

const char* RequestName(Request request)
{
    switch (request) {
    case Request::Term: return "SIGTERM";
    case Request::Int: return "SIGINT";
    case Request::Hup: return "SIGHUP";
    case Request::TermThenHup: return "SIGTERM+SIGHUP";
    case Request::HupThenTerm: return "SIGHUP+SIGTERM";
    }
    return "?";
}

bool IsStop(Request request)
{
    return request != Request::Hup;
}

namespace {

// A run takes milliseconds; one in which nothing happens for this long
// hangs (a worker that nobody will stop, say), and one that is not over
// after the other never ends (a storm of signals, say).
constexpr double kIdleLimit = 5.0;
constexpr double kRunLimit = 30.0;
constexpr long kOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                          PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;

// The calls that the pause can sleep in, as this architecture names them:
// 32-bit ones with 64-bit time have calls of their own for it.
bool IsSleep(long nr)
{
#ifdef SYS_clock_nanosleep_time64
    if (nr == SYS_clock_nanosleep_time64) return true;
#endif
#ifdef SYS_nanosleep
    if (nr == SYS_nanosleep) return true;
#endif
    return nr == SYS_clock_nanosleep;
}

// The wait for signals that are held back, which takes them without
// delivering them.
bool IsSignalWait(long nr)
{
#ifdef SYS_rt_sigtimedwait_time64
    if (nr == SYS_rt_sigtimedwait_time64) return true;
#endif
    return nr == SYS_rt_sigtimedwait;
}

// The supervisor's wait for a worker: the wait for the signals that it
// holds back (its worker's end among them), or, for an earlier
// supervisor's worker, a ppoll on its pidfd that lets requests in (a
// signal mask is given), which no other poll of its does.
bool IsWaitForWorker(long nr, unsigned long long mask)
{
#ifdef SYS_ppoll_time64
    if (nr == SYS_ppoll_time64) return mask != 0;
#endif
    return IsSignalWait(nr) || (nr == SYS_ppoll && mask != 0);
}

bool IsControlSignal(int signal)
{
    return signal == SIGINT || signal == SIGHUP || signal == SIGTERM;
}

// A signal mask of `pid`'s status file (SigCgt: those it has handlers
// for; SigIgn: those it ignores).
unsigned long long StatusMask(pid_t pid, const char* field)
{
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find(std::string("\n") + field);
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 1 + std::strlen(field)), nullptr, 16);
}

unsigned long long CaughtSignals(pid_t pid)
{
    return StatusMask(pid, "SigCgt:");
}

// The signals of a request, in the order they are sent.
std::vector<int> Signals(Request request)
{
    switch (request) {
    case Request::Term: return {SIGTERM};
    case Request::Int: return {SIGINT};
    case Request::Hup: return {SIGHUP};
    case Request::TermThenHup: return {SIGTERM, SIGHUP};
    case Request::HupThenTerm: return {SIGHUP, SIGTERM};
    }
    return {};
}

class Tracer {
public:
    Tracer(const Scenario& scenario, std::optional<Injection> injection) : scenario_(scenario), injection_(injection) {}
    // Traces the first new process's steps, and kills the supervisor at
    // step `killAt` of them.
    void TraceStart(std::optional<std::size_t> killAt, bool rival)
    {
        traceStart_ = true;
        killAtStartStep_ = killAt;
        rival_ = rival;
    }

    TracedRun Run();

private:
    struct Worker {
        int number = 0;
        bool started = false;  // its initial stop was seen
        // A forked worker is kept stopped until the supervisor waits for it,
        // so that a request forwarded meanwhile is pending at its start.
        bool held = true;
        bool waitedBeforeInjection = false;
        bool stopSent = false;  // the finishing stop was sent once it was ready
        bool executed = false;
        std::optional<int> end;
        // Resumes it: step by step while its start is traced.
        __ptrace_request resume = PTRACE_CONT;
    };

    void Handle(pid_t pid, int status);
    void HandleLauncher(pid_t pid, int status);
    void HandleSupervisor(int status);
    void HandleWorker(pid_t pid, int status);
    void SupervisorSyscall();
    void StartSupervisor();
    void KillSupervisorInStart();
    void Release(pid_t worker);
    void WaitUntilReady(pid_t worker);
    void SendRequest(Request request);
    void Violation(const std::string& what) { run_.violations.push_back(what); }
    bool Over() const
    {
        const bool ended = std::all_of(workers_.begin(), workers_.end(),
                                       [](const auto& worker) { return worker.second.end.has_value(); });
        return run_.supervisorStatus.has_value() && run_.launcherStatus.has_value() && (!traceStart_ || ended);
    }

    const Scenario& scenario_;
    std::optional<Injection> injection_;
    TracedRun run_;
    pid_t launcher_ = 0;
    pid_t supervisor_ = 0;
    bool supervisorStarted_ = false;
    std::set<pid_t> unknownStops_;  // initial stops seen before the fork event that names them
    std::map<pid_t, Worker> workers_;
    std::map<pid_t, long> lastEntry_;  // system call of the last entry stop
    pid_t current_ = 0;                // forked by the supervisor, not yet reaped
    unsigned long long statusAddress_ = 0;
    int pauses_ = 0;
    std::set<std::size_t> fired_;  // script entries that were sent
    bool lastWasStop_ = false;     // kind of the request sent last
    bool traceStart_ = false;
    std::optional<std::size_t> killAtStartStep_;
    bool rival_ = false;
};

TracedRun Tracer::Run()
{
    LaunchOptions options;
    options.plan = scenario_.plan;
    options.clone3Error = scenario_.clone3Error;
    options.traced = true;
    launcher_ = Spawn(options).launcher;
    int status = 0;
    if (waitpid(launcher_, &status, 0) != launcher_ || !WIFSTOPPED(status)) {
        Violation("the launcher did not stop for tracing");
        return run_;
    }
    ptrace(PTRACE_SETOPTIONS, launcher_, nullptr, kOptions);
    ptrace(PTRACE_CONT, launcher_, nullptr, nullptr);

    // Each stop of a tracee sends SIGCHLD: wait for that, not for a timer.
    sigset_t childSignal, before;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, &before);
    const double start = Now();
    double lastEvent = start;
    // A broken rule is the run's verdict: what follows may never end.
    while (!Over() && run_.violations.empty()) {
        if (Now() - start > kRunLimit) {
            Violation("the run does not end: still going after " + std::to_string(static_cast<int>(kRunLimit)) +
                      " s");
            break;
        }
        const pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
        if (pid > 0) {
            Handle(pid, status);
            lastEvent = Now();
            continue;
        }
        if (pid < 0 && errno == ECHILD) break;
        if (Now() - lastEvent > kIdleLimit) {
            Violation("the run hangs: nothing happened for " + std::to_string(static_cast<int>(kIdleLimit)) + " s");
            break;
        }
        const timespec patience = {0, 50 * 1000 * 1000};
        sigtimedwait(&childSignal, nullptr, &patience);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    for (const auto& [pid, worker] : workers_) run_.workerEnds.push_back({pid, worker.executed, worker.end});
    return run_;
}

void Tracer::Handle(pid_t pid, int status)
{
    if (pid == launcher_) {
        HandleLauncher(pid, status);
    } else if (pid == supervisor_) {
        HandleSupervisor(status);
    } else if (workers_.count(pid) != 0) {
        HandleWorker(pid, status);
    } else if (WIFSTOPPED(status)) {
        // A new tracee whose parent's fork event has not been seen yet.
        unknownStops_.insert(pid);
    }
}

void Tracer::HandleLauncher(pid_t pid, int status)
{
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        run_.launcherStatus = status;
        return;
    }
    const int event = status >> 16;
    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
        unsigned long child = 0;
        ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
        supervisor_ = static_cast<pid_t>(child);
        // The launcher is not the subject: it runs on untraced.
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        if (unknownStops_.erase(supervisor_) != 0) StartSupervisor();
        return;
    }
    const int signal = WSTOPSIG(status);
    const bool passOn = event == 0 && signal != SIGTRAP && signal != (SIGTRAP | 0x80);
    ptrace(PTRACE_CONT, pid, nullptr, passOn ? signal : 0);
}

void Tracer::StartSupervisor()
{
    supervisorStarted_ = true;
    ptrace(PTRACE_SYSCALL, supervisor_, nullptr, nullptr);
}

void Tracer::HandleSupervisor(int status)
{
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        run_.supervisorStatus = status;
        run_.events.push_back({Event::Exited, status, 0});
        return;
    }
    if (!supervisorStarted_) {
        StartSupervisor();  // its first stop, before its first instruction
        return;
    }
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (signal == (SIGTRAP | 0x80)) {
        SupervisorSyscall();
        return;
    }
    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
        unsigned long child = 0;
        ptrace(PTRACE_GETEVENTMSG, supervisor_, nullptr, &child);
        const pid_t worker = static_cast<pid_t>(child);
        Worker& state = workers_[worker];
        state.number = static_cast<int>(workers_.size());
        current_ = worker;
        run_.events.push_back({Event::Forked, 0, worker});
        if (traceStart_ && state.number == 1) state.resume = PTRACE_SYSCALL;
        if (unknownStops_.erase(worker) != 0) state.started = true;
        // A vfork child must run on at once: its parent waits for its exec.
        if (event == PTRACE_EVENT_VFORK) Release(worker);
        ptrace(PTRACE_SYSCALL, supervisor_, nullptr, nullptr);
        return;
    }
    if (event != 0) {
        ptrace(PTRACE_SYSCALL, supervisor_, nullptr, nullptr);
        return;
    }
    // A signal about to be delivered: for a request, its handler runs now.
    if (IsControlSignal(signal)) run_.events.push_back({Event::Handled, signal, 0});
    ptrace(PTRACE_SYSCALL, supervisor_, nullptr, signal);
}

// With a rival, the new process stays stopped where it is until the
// supervisor is dead and the other start has returned.
void Tracer::KillSupervisorInStart()
{
    kill(supervisor_, SIGKILL);
    if (!rival_) return;
    const double deadline = Now() + 10.0;
    while (!run_.supervisorStatus && Now() < deadline) {
        int status = 0;
        if (waitpid(supervisor_, &status, __WALL) == supervisor_) HandleSupervisor(status);
    }
    if (!run_.supervisorStatus) {
        Violation("the supervisor did not die of its SIGKILL");
        return;
    }
    LaunchOptions options;
    options.plan = scenario_.plan;
    options.clone3Error = scenario_.clone3Error;
    const LaunchResult rival = Launch(options);
    run_.rivalStatus = rival.status;
    if (WIFEXITED(rival.status) && WEXITSTATUS(rival.status) == 0) run_.rivalSupervisor = rival.supervisor;
}

void Tracer::SupervisorSyscall()
{
    __ptrace_syscall_info info = {};
    ptrace(PTRACE_GET_SYSCALL_INFO, supervisor_, sizeof info, &info);
    const std::size_t step = run_.steps++;
    bool waitsForWorker = false;
    bool pauses = false;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        const long nr = static_cast<long>(info.entry.nr);
        lastEntry_[supervisor_] = nr;
        if (nr == SYS_kill || nr == SYS_tkill || nr == SYS_tgkill) {
            const auto target = static_cast<pid_t>(nr == SYS_tgkill ? info.entry.args[1] : info.entry.args[0]);
            if (target <= 0 || target != current_) {
                Violation("step " + std::to_string(step) + ": signal sent to " + std::to_string(target) +
                          " while the current worker is " + std::to_string(current_));
            }
            const auto sent = static_cast<int>(nr == SYS_tgkill ? info.entry.args[2] : info.entry.args[1]);
            // Thrown away: the target ignores it, or has ended already.
            const bool ignored = target > 0 && ((StatusMask(target, "SigIgn:") & (1ULL << (sent - 1))) != 0 ||
                                                !Alive(target));
            run_.events.push_back({Event::Sent, sent, target, ignored});
        }
        if (nr == SYS_rt_sigpending) run_.events.push_back({Event::Checked, 0, 0});
        if (nr == SYS_wait4) statusAddress_ = info.entry.args[1];
        waitsForWorker = (nr == SYS_waitid || nr == SYS_wait4 || IsWaitForWorker(nr, info.entry.args[3])) && current_ != 0;
        pauses = IsSleep(nr);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && IsSignalWait(lastEntry_[supervisor_]) &&
               IsControlSignal(static_cast<int>(info.exit.rval))) {
        // A request taken from the held-back ones, not delivered: it is
        // handled as the call returns.
        run_.events.push_back({Event::Handled, static_cast<int>(info.exit.rval), 0});
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && lastEntry_[supervisor_] == SYS_wait4 &&
               info.exit.rval == current_ && current_ != 0) {
        errno = 0;
        const long word = ptrace(PTRACE_PEEKDATA, supervisor_, statusAddress_, nullptr);
        // The status is the int at the word's address: its first bytes, on
        // either byte order.
        int status = 0;
        std::memcpy(&status, &word, sizeof status);
        run_.events.push_back({Event::Reaped, status, current_});
        workers_[current_].end = status;
        current_ = 0;
    }

    if (injection_ && step == injection_->step) {
        run_.injected = true;
        run_.injectedAt = run_.events.size();
        SendRequest(injection_->request);
    }
    if (waitsForWorker) {
        // The worker runs once the supervisor has done all it does after the
        // fork: a request forwarded meanwhile is pending in it at its start.
        Worker& worker = workers_[current_];
        if (!run_.injected) worker.waitedBeforeInjection = true;
        Release(current_);
        for (std::size_t i = 0; i < scenario_.script.size() && !run_.injected; ++i) {
            const ScriptedRequest& scripted = scenario_.script[i];
            if (scripted.trigger == ScriptedRequest::WorkerReady && scripted.number == worker.number &&
                fired_.insert(i).second) {
                WaitUntilReady(current_);
                SendRequest(scripted.request);
            }
        }
        if (!worker.waitedBeforeInjection && !worker.stopSent) {
            // A worker whose start the injection came before or during (one
            // that a restart brought, or one too many): end the run with a
            // stop.
            worker.stopSent = true;
            WaitUntilReady(current_);
            SendRequest(Request::Term);
        }
    }
    if (pauses && info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        ++pauses_;
        if (run_.injected) {
            // Cut the pause with a request of the kind sent last.
            SendRequest(lastWasStop_ ? Request::Term : Request::Hup);
        }
        for (std::size_t i = 0; i < scenario_.script.size() && !run_.injected; ++i) {
            const ScriptedRequest& scripted = scenario_.script[i];
            if (scripted.trigger == ScriptedRequest::PauseEntered && scripted.number == pauses_ &&
                fired_.insert(i).second) {
                SendRequest(scripted.request);
            }
        }
    }
    ptrace(PTRACE_SYSCALL, supervisor_, nullptr, nullptr);
}

void Tracer::SendRequest(Request request)
{
    lastWasStop_ = IsStop(request);
    for (const int signal : Signals(request)) {
        run_.events.push_back({Event::Requested, signal, 0});
        kill(supervisor_, signal);
    }
}

void Tracer::Release(pid_t pid)
{
    Worker& worker = workers_[pid];
    if (!worker.held) return;
    worker.held = false;
    if (worker.started) ptrace(worker.resume, pid, nullptr, nullptr);
}

// Until the worker has announced itself ready, or has ended; other tracees
// are served meanwhile (the supervisor stays stopped).
void Tracer::WaitUntilReady(pid_t pid)
{
    const std::string record = std::string(kWorkerLog) + "/run-" + std::to_string(workers_[pid].number);
    const double deadline = Now() + 10.0;
    while (Now() < deadline) {
        int status = 0;
        const pid_t stopped = waitpid(-1, &status, __WALL | WNOHANG);
        if (stopped > 0) {
            Handle(stopped, status);
            continue;
        }
        if (ReadFile(record).find("\nready\n") != std::string::npos || !Alive(pid)) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    Violation("worker " + std::to_string(workers_[pid].number) + " never became ready");
}

void Tracer::HandleWorker(pid_t pid, int status)
{
    Worker& worker = workers_[pid];
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        worker.end = status;
        return;
    }
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (!worker.started) {
        worker.started = true;  // its first stop
        if (!worker.held) ptrace(worker.resume, pid, nullptr, nullptr);
        return;
    }
    if (event == PTRACE_EVENT_EXEC) {
        // From here on it is the server, not the subject.
        worker.executed = true;
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        return;
    }
    if (signal == (SIGTRAP | 0x80)) {
        // A step of its start, which is traced.
        if (killAtStartStep_ == run_.startSteps) KillSupervisorInStart();
        ++run_.startSteps;
        ptrace(worker.resume, pid, nullptr, nullptr);
        return;
    }
    // A signal about to be delivered before the exec: were it caught, a
    // handler of the supervisor would run in the worker.
    if (event == 0 && IsControlSignal(signal) && (CaughtSignals(pid) & (1ULL << (signal - 1))) != 0) {
        Violation("a handler of the supervisor would take " + std::string(strsignal(signal)) + " in worker " +
                  std::to_string(worker.number) + " before its exec");
    }
    ptrace(worker.resume, pid, nullptr, event == 0 ? signal : 0);
}

}  // namespace

TracedRun RunTraced(const Scenario& scenario, std::optional<Injection> injection)
{
    Tracer tracer(scenario, injection);
    return tracer.Run();
}

TracedRun RunKilledInStart(const Scenario& scenario, std::optional<std::size_t> killAt, bool rival)
{
    Tracer tracer(scenario, std::nullopt);
    tracer.TraceStart(killAt, rival);
    return tracer.Run();
}

}  // namespace harness
