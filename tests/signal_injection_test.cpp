// Every request at every step: each scenario is run once under ptrace to
// enumerate the supervisor's system-call stops, then once more for each
// stop and each request, with the request sent while the supervisor is
// held at that stop. Every run must keep the rules of stop and restart:
//
// - after a stop request is handled, no worker is started, and the
//   supervisor ends with status 0;
// - a restart request never ends the supervisor: while the last request
//   handled is a restart, it ends only after a worker that it never sent
//   SIGINT died of one (a SIGINT from elsewhere, a stop);
// - no restart request is lost: one handled while a worker runs asks that
//   worker to end, unless it was already asked;
// - a restart request asks a worker to end at most once: it sends nothing
//   to a worker that was already sent SIGINT, nor to one whose start it
//   was pending at (it is met by that start);
// - requests that are pending together are handled in signal-number order,
//   SIGHUP before SIGTERM, so a stop and a restart sent within one step
//   end as a stop, whichever was sent first;
// - every signal the supervisor sends goes to its current worker, forked
//   and not yet reaped: never to a reaped id, never to 0 or a group;
// - no handler of the supervisor runs in a new worker before its exec;
// - each run ends, with the launcher's status 0, no PID file and no worker
//   left.
#include "harness.h"
#include "injector.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

namespace {

const Scenario kScenarios[] = {
    {"StartUpToTheFirstWorkerAndAStop", "hold", {{ScriptedRequest::WorkerReady, 1, Request::Term}}},
    {"ExitAtOncePauseCutByARestartNextWorkerStop",
     "exit=0;hold",
     {{ScriptedRequest::PauseEntered, 1, Request::Hup}, {ScriptedRequest::WorkerReady, 2, Request::Term}}},
    // The same where clone3 is refused, as some container filters do.
    {"WhereClone3IsRefusedExitAtOncePauseCutByARestartNextWorkerStop",
     "exit=0;hold",
     {{ScriptedRequest::PauseEntered, 1, Request::Hup}, {ScriptedRequest::WorkerReady, 2, Request::Term}},
     EPERM},
    {"WorkerKilledBySigint", "kill=INT", {}},
    // A worker that the forwarded SIGINT kills, as one in its start-up is:
    // the restart is followed by the next worker.
    {"WorkerThatSigintKillsRestartedThenStopped",
     "hold",
     {{ScriptedRequest::WorkerReady, 1, Request::Hup},
      {ScriptedRequest::PauseEntered, 1, Request::Hup},
      {ScriptedRequest::WorkerReady, 2, Request::Term}}},
    {"WorkerCatchesSigintAndExits",
     "int=exit,hold;hold",
     {{ScriptedRequest::WorkerReady, 1, Request::Term}, {ScriptedRequest::PauseEntered, 1, Request::Term}}},
    // A worker whose disposition changes around the supervisor's send: its
    // handler sets SIGINT ignored as it takes the first, and after its
    // shutdown it ends by raising SIGINT, which must not be taken for a
    // stop, nor the restart for a failed launch.
    {"WorkerIgnoresSigintInItsHandlerAndRaisesIt",
     "int=ignoreraise,shutdown=30,hold;hold",
     {{ScriptedRequest::WorkerReady, 1, Request::Hup},
      {ScriptedRequest::PauseEntered, 1, Request::Hup},
      {ScriptedRequest::WorkerReady, 2, Request::Term}}},
    // A graceful shutdown that a second SIGINT turns into death; short, as
    // the second one comes within a few steps.
    {"WorkerShutsDownOnItsFirstSigintAndDiesOfASecond",
     "int=oneshot,shutdown=50,hold;hold",
     {{ScriptedRequest::WorkerReady, 1, Request::Hup},
      {ScriptedRequest::PauseEntered, 1, Request::Hup},
      {ScriptedRequest::WorkerReady, 2, Request::Term}}},
};

constexpr Request kRequests[] = {Request::Term, Request::Int, Request::Hup, Request::TermThenHup,
                                 Request::HupThenTerm};

bool KilledBySigint(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
}

// The rules of stop and restart, over what the supervisor did. `ignoring`:
// the workers that recorded setting SIGINT ignored once asked to end.
std::vector<std::string> BrokenRules(const TracedRun& run, std::optional<Request> injected,
                                     const std::set<pid_t>& ignoring)
{
    std::vector<std::string> broken;
    const auto& events = run.events;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind != Event::Handled) continue;
        const bool stop = events[i].value != SIGHUP;
        bool forked = false;
        std::optional<int> exited;
        for (std::size_t j = i + 1; j < events.size() && events[j].kind != Event::Handled; ++j) {
            if (events[j].kind == Event::Forked) forked = true;
            if (events[j].kind == Event::Exited) exited = events[j].value;
        }
        const std::string what = std::string(strsignal(events[i].value)) + " (event " + std::to_string(i) + ")";
        if (stop && forked) broken.push_back("a worker was started after the stop request " + what);
        if (stop && exited && !(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0)) {
            broken.push_back("the supervisor did not end with status 0 after " + what);
        }
    }
    for (std::size_t e = 0; e < events.size(); ++e) {
        if (events[e].kind != Event::Exited) continue;
        std::optional<std::size_t> handled, reaped;
        for (std::size_t j = e; j-- > 0;) {
            if (!handled && events[j].kind == Event::Handled) handled = j;
            if (!reaped && events[j].kind == Event::Reaped) reaped = j;
        }
        if (!handled || events[*handled].value != SIGHUP) continue;
        bool sentToReaped = false;
        for (std::size_t j = 0; reaped && j < *reaped; ++j) {
            if (events[j].kind == Event::Sent && events[j].pid == events[*reaped].pid) sentToReaped = true;
        }
        if (!(reaped && KilledBySigint(events[*reaped].value) && !sentToReaped)) {
            broken.push_back("the restart request handled at event " + std::to_string(*handled) +
                             " ended the supervisor");
        }
    }
    for (std::size_t k = 0; k < events.size(); ++k) {
        if (events[k].kind != Event::Sent) continue;
        const pid_t worker = events[k].pid;
        // The start began where the supervisor last looked for requests
        // held back before the fork, or, had it not looked, at the fork.
        std::optional<std::size_t> handled, requested, forked, checked, sentBefore;
        bool beforeStart = false;
        for (std::size_t j = k; j-- > 0;) {
            if (!handled && events[j].kind == Event::Handled) handled = j;
            if (handled && !requested && events[j].kind == Event::Requested && events[j].value == SIGHUP) requested = j;
            if (!forked && events[j].kind == Event::Forked && events[j].pid == worker) forked = j;
            if (forked && events[j].kind == Event::Reaped) beforeStart = true;
            if (forked && !beforeStart && !checked && events[j].kind == Event::Checked) checked = j;
            if (!sentBefore && events[j].kind == Event::Sent && events[j].pid == worker) sentBefore = j;
        }
        if (!handled || events[*handled].value != SIGHUP) continue;
        const std::string what = "the restart request handled at event " + std::to_string(*handled);
        // One more SIGINT to a worker that ignores it asks nothing: it is
        // thrown away. Nor to one that set SIGINT ignored once asked: the
        // supervisor, which reads the disposition around each send, cannot
        // tell it from one that threw the earlier SIGINT away, and when the
        // worker next changes its disposition is its own affair; what it
        // recorded says so, however late a reading at the send would be.
        if (sentBefore && !events[k].ignored && ignoring.count(worker) == 0) {
            broken.push_back(what + " sent another SIGINT to a worker that was already asked to end");
        }
        if (requested && forked && *requested < checked.value_or(*forked)) {
            broken.push_back(what + ", held back as its worker's start began, was forwarded to that worker");
        }
    }
    for (std::size_t h = 0; h < events.size(); ++h) {
        if (events[h].kind != Event::Handled || events[h].value != SIGHUP) continue;
        std::optional<std::size_t> forked;
        for (std::size_t j = h; j-- > 0 && !forked;) {
            if (events[j].kind == Event::Reaped) break;
            if (events[j].kind == Event::Forked) forked = j;
        }
        if (!forked) continue;
        const pid_t worker = events[*forked].pid;
        bool asked = false;
        for (std::size_t j = *forked; j < events.size() && (j <= h || events[j].kind != Event::Handled); ++j) {
            if (events[j].kind == Event::Sent && events[j].pid == worker) asked = true;
        }
        if (!asked) {
            broken.push_back("the restart request handled at event " + std::to_string(h) +
                             " was lost: its worker was never asked to end");
        }
    }
    if (injected == Request::TermThenHup || injected == Request::HupThenTerm) {
        std::optional<std::size_t> hup, term;
        for (std::size_t i = run.injectedAt; i < events.size(); ++i) {
            if (events[i].kind != Event::Handled) continue;
            if (events[i].value == SIGHUP && !hup) hup = i;
            if (events[i].value == SIGTERM && !term) term = i;
        }
        if (hup && term && *term < *hup) broken.push_back("SIGTERM was handled before SIGHUP of the same step");
    }
    return broken;
}

class SignalInjectionTest : public SandboxTest, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        // Tracing our own child: refused only where ptrace is off altogether.
        const pid_t child = fork();
        if (child == 0) _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            GTEST_SKIP() << "ptrace is refused here (see kernel.yama.ptrace_scope)";
        }
    }

    // One run in a fresh sandbox; returns what was found wrong.
    std::vector<std::string> RunOnce(std::optional<Injection> injection, TracedRun* pRun)
    {
        KillLeftovers();
        const std::string failure = PrepareSandbox();
        if (!failure.empty()) return {"no sandbox: " + failure};
        *pRun = RunTraced(GetParam(), injection);
        std::vector<std::string> wrong = pRun->violations;
        std::set<pid_t> ignoring;
        for (const auto& worker : WorkerRuns()) {
            if (std::find(worker.lines.begin(), worker.lines.end(), "ignoring") != worker.lines.end()) {
                ignoring.insert(static_cast<pid_t>(std::atoi(worker.Field("pid").c_str())));
            }
        }
        const auto broken =
            BrokenRules(*pRun, injection ? std::optional(injection->request) : std::nullopt, ignoring);
        wrong.insert(wrong.end(), broken.begin(), broken.end());
        if (!ExitedWith(pRun->supervisorStatus, 0)) wrong.push_back("the supervisor did not end with status 0");
        if (!ExitedWith(pRun->launcherStatus, 0)) wrong.push_back("the launcher did not end with status 0");
        if (Exists(kPidFile)) wrong.push_back("the PID file was left behind");
        if (!LiveChildren().empty()) wrong.push_back("a process was left behind");
        return wrong;
    }
};

std::string Describe(const TracedRun& run)
{
    std::ostringstream text;
    for (const auto& event : run.events) {
        switch (event.kind) {
        case Event::Requested: text << " requested " << strsignal(event.value) << ";"; break;
        case Event::Handled: text << " handled " << strsignal(event.value) << ";"; break;
        case Event::Checked: text << " checked;"; break;
        case Event::Sent: text << " sent " << strsignal(event.value) << " to " << event.pid << ";"; break;
        case Event::Forked: text << " forked " << event.pid << ";"; break;
        case Event::Reaped: text << " reaped " << event.pid << " (status " << event.value << ");"; break;
        case Event::Exited: text << " exited (status " << event.value << ");"; break;
        }
    }
    return text.str();
}

TEST_P(SignalInjectionTest, KeepsEveryRuleWhateverTheStepARequestArrivesAt)
{
    TracedRun base;
    const auto wrong = RunOnce(std::nullopt, &base);
    ASSERT_TRUE(wrong.empty()) << "the scenario itself: " << wrong[0] << ";" << Describe(base);
    ASSERT_GT(base.steps, 0u);

    std::size_t runs = 1;
    std::size_t failed = 0;
    for (std::size_t step = 0; step < base.steps; ++step) {
        for (const Request request : kRequests) {
            TracedRun run;
            const auto found = RunOnce(Injection{step, request}, &run);
            ++runs;
            if (found.empty()) continue;
            // Enough to see what goes wrong, without flooding the output.
            if (++failed <= 10) {
                ADD_FAILURE() << RequestName(request) << " at step " << step << ": " << found[0] << ";"
                              << Describe(run);
            }
        }
    }
    std::printf("%s: %zu steps enumerated, %zu runs, %zu failed\n", GetParam().name, base.steps, runs, failed);
    EXPECT_EQ(failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SignalInjectionTest, ::testing::ValuesIn(kScenarios), CaseName());

// The supervisor killed with SIGKILL at each step of a worker's start, from
// its creation to its exec: the new process is asked to end, or ends by
// itself having seen that its supervisor is gone; none runs on unasked.
class KilledInStartTest : public SignalInjectionTest {
protected:
    // The steps of the scenario's first start, from a run in which nothing
    // is killed; 0, having failed the test, where that run is wrong.
    std::size_t StartSteps()
    {
        KillLeftovers();
        EXPECT_EQ(PrepareSandbox(), "");
        const TracedRun base = RunKilledInStart(GetParam(), std::nullopt);
        EXPECT_TRUE(base.violations.empty()) << base.violations[0];
        EXPECT_TRUE(ExitedWith(base.supervisorStatus, 0));
        EXPECT_GT(base.startSteps, 0u);
        return HasFailure() ? 0 : base.startSteps;
    }

    // A fresh sandbox for the run that kills at one step.
    ::testing::AssertionResult Fresh()
    {
        KillLeftovers();
        const std::string problem = PrepareSandbox();
        return problem.empty() ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << problem;
    }
};

const Scenario kStartScenarios[] = {
    {"WorkerThatSigintKills", "hold", {{ScriptedRequest::WorkerReady, 1, Request::Term}}},
    {"WorkerThatSigintKillsWhereClone3IsRefused", "hold", {{ScriptedRequest::WorkerReady, 1, Request::Term}}, EPERM},
};

TEST_P(KilledInStartTest, NoWorkerOutlivesItsSupervisorUnasked)
{
    const std::size_t steps = StartSteps();
    ASSERT_GT(steps, 0u);

    std::size_t failed = 0;
    std::size_t executed = 0;
    for (std::size_t step = 0; step < steps; ++step) {
        ASSERT_TRUE(Fresh());
        const TracedRun run = RunKilledInStart(GetParam(), step);
        std::vector<std::string> wrong = run.violations;
        if (!(run.supervisorStatus && WIFSIGNALED(*run.supervisorStatus) && WTERMSIG(*run.supervisorStatus) == SIGKILL)) {
            wrong.push_back("the supervisor was not killed");
        }
        for (const auto& worker : run.workerEnds) {
            if (!worker.status) {
                wrong.push_back("worker " + std::to_string(worker.pid) + " did not end");
            } else if (worker.executed) {
                ++executed;
                if (!(WIFSIGNALED(*worker.status) && WTERMSIG(*worker.status) == SIGINT)) {
                    wrong.push_back("the server did not die of a SIGINT: status " + std::to_string(*worker.status));
                }
            } else if (!(WIFEXITED(*worker.status) && WEXITSTATUS(*worker.status) == 0) &&
                       !(WIFSIGNALED(*worker.status) && WTERMSIG(*worker.status) == SIGINT)) {
                wrong.push_back("the new process ended with status " + std::to_string(*worker.status));
            }
        }
        if (!LiveChildren().empty()) wrong.push_back("a process was left behind");
        if (!wrong.empty() && ++failed <= 10) ADD_FAILURE() << "SIGKILL at step " << step << ": " << wrong[0];
    }
    std::printf("%s: %zu steps of the start, %zu of them with the server executed\n", GetParam().name, steps,
                executed);
    EXPECT_EQ(failed, 0u);
}

// The id of the worker that the record in the lock file names, or 0.
pid_t RecordedWorker()
{
    std::istringstream record(ReadFile("/run/zevuzizu-watchdog.lock"));
    std::string boot;
    pid_t worker = 0;
    return record >> boot >> worker ? worker : 0;
}

// Whether the record names a live worker of `supervisor`: its last.
bool RecordNamesWorkerOf(pid_t supervisor)
{
    const pid_t worker = RecordedWorker();
    if (worker <= 0 || !Alive(worker)) return false;
    const std::string stat = ReadFile("/proc/" + std::to_string(worker) + "/stat");
    const auto close = stat.rfind(')');
    std::istringstream fields(close == std::string::npos ? "" : stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    return fields >> state >> parent && parent == supervisor;
}

// Ends a supervisor of the test's with a stop, and its worker with it.
bool Stop(pid_t supervisor)
{
    kill(supervisor, SIGTERM);
    return ExitedWith(WaitExit(supervisor), 0);
}

// The same kill, and another start while the killed supervisor's new
// process is held at that step, as a start that systemd or an operator
// makes at once: the held process must not write its record over that of
// the new supervisor's worker, and a start once it has ended succeeds.
TEST_P(KilledInStartTest, AStartMeanwhileKeepsItsRecord)
{
    const std::size_t steps = StartSteps();
    ASSERT_GT(steps, 0u);

    std::size_t failed = 0;
    std::size_t refused = 0;
    for (std::size_t step = 0; step < steps; ++step) {
        ASSERT_TRUE(Fresh());
        const TracedRun run = RunKilledInStart(GetParam(), step, true);
        std::vector<std::string> wrong = run.violations;
        if (!run.rivalStatus) wrong.push_back("no other start was tried");
        pid_t supervisor = run.rivalSupervisor;
        if (run.rivalStatus && supervisor == 0) {
            // Refused while the killed supervisor's start was unfinished:
            // a start once it has ended must run.
            ++refused;
            LaunchOptions options;
            options.plan = GetParam().plan;
            options.clone3Error = GetParam().clone3Error;
            const LaunchResult later = Launch(options);
            if (!ExitedWith(later.status, 0)) wrong.push_back("a start after the held process ended failed: " + later.stderrText);
            supervisor = ExitedWith(later.status, 0) ? later.supervisor : 0;
        }
        if (supervisor != 0 && !RecordNamesWorkerOf(supervisor)) {
            wrong.push_back("the record names " + std::to_string(RecordedWorker()) +
                            ", not the running worker of supervisor " + std::to_string(supervisor));
        }
        if (supervisor != 0 && !Stop(supervisor)) wrong.push_back("the supervisor did not stop");
        if (!LiveChildren().empty()) wrong.push_back("a process was left behind");
        if (!wrong.empty() && ++failed <= 10) ADD_FAILURE() << "SIGKILL at step " << step << ": " << wrong[0];
    }
    std::printf("%s: %zu steps of the start, another start refused at %zu of them\n", GetParam().name, steps,
                refused);
    EXPECT_EQ(failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, KilledInStartTest, ::testing::ValuesIn(kStartScenarios), CaseName());

}  // namespace
}  // namespace harness
