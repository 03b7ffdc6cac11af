// Runs the real launcher and supervisor under ptrace, so that a request can
// be sent to the supervisor at any chosen system-call stop, and records
// what the supervisor then does: which requests its handler took, which
// workers it forked and reaped, every signal it sent, how it ended.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace harness {

// What a test sends to the supervisor. A pair is sent within one stop.
enum class Request { Term, Int, Hup, TermThenHup, HupThenTerm };
const char* RequestName(Request request);
// Whether the request, as the handler takes it, asks for a stop: a pair
// pending together is taken in signal-number order, SIGHUP first, so its
// SIGTERM comes last.
bool IsStop(Request request);

// A scenario: the fake worker's plan, and the requests its script sends
// when the supervisor waits for worker `number` (once that worker is
// ready), or enters its pause number `number` (from 1).
struct ScriptedRequest {
    enum Trigger { WorkerReady, PauseEntered } trigger;
    int number;
    Request request;
};

struct Scenario {
    const char* name;
    std::string plan;
    std::vector<ScriptedRequest> script;
    int clone3Error = 0;  // refuse clone3, as some container filters do: workers are forked
};

struct Injection {
    std::size_t step;  // index of the supervisor's system-call stop
    Request request;
};

// What the supervisor did, and what it was sent, in order.
struct Event {
    // Checked: the supervisor looked for requests held back (sigpending).
    enum Kind { Requested, Handled, Checked, Sent, Forked, Reaped, Exited } kind;
    int value = 0;  // Requested, Handled, Sent: the signal; Reaped, Exited: the wait status
    pid_t pid = 0;  // Sent: its target; Forked, Reaped: the worker
    bool ignored = false;  // Sent: the target threw the signal away: it ignored it, or had ended
};

struct TracedRun {
    std::size_t steps = 0;  // system-call entry and exit stops of the supervisor
    std::size_t startSteps = 0;  // those of its first new process, up to its exec
    // How each process that the supervisor created ended, and whether it
    // had executed the server by then; known when the run ends.
    struct WorkerEnd {
        pid_t pid = 0;
        bool executed = false;
        std::optional<int> status;
    };
    std::vector<WorkerEnd> workerEnds;
    std::vector<Event> events;
    std::size_t injectedAt = 0;  // index in `events` from which the injection counts
    bool injected = false;
    std::optional<int> launcherStatus;
    std::optional<int> supervisorStatus;
    std::vector<std::string> violations;  // broken invariants seen while tracing
    // A start tried while the killed supervisor's new process was held at
    // the kill step: the launcher's wait status, and its supervisor.
    std::optional<int> rivalStatus;
    pid_t rivalSupervisor = 0;
};

// Runs the scenario once in the current sandbox. After an injection the
// script's own requests stop; the run is finished by cutting each pause
// with a request of the kind sent last, and by a stop once a worker that
// a restart brought is ready.
TracedRun RunTraced(const Scenario& scenario, std::optional<Injection> injection);

// Runs the scenario once in the current sandbox with the supervisor's first
// new process traced too, step by step, up to its exec; with `killAt`, the
// supervisor is killed with SIGKILL at that step of the new process. The
// run ends once every process the supervisor created has ended: one that
// nothing asks to end makes it hang, which is a violation. With `rival`,
// another start is tried once the supervisor is dead, while the new process
// is held at that step; a supervisor that it brings is left running.
TracedRun RunKilledInStart(const Scenario& scenario, std::optional<std::size_t> killAt, bool rival = false);

}  // namespace harness
