// A live demonstration of the watchdog: runs the real program in a sandbox
// of its own, with the fake worker in place of the server, plays a scenario
// and prints what happens as it happens.
#include "sandbox.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

// Run by run: a long run that ends in a crash; a worker that answers SIGINT
// by exiting; three fast failures; a worker that dies of SIGINT.
constexpr const char* kPlan = "sleep=6000,kill=SEGV;int=exit,hold;exit=1;exit=1;exit=1;int=die,hold";

// Zero of the printed timeline; main sets it before the first call of Say.
double gStart = 0;

void Say(const char* source, const std::string& text)
{
    std::printf("%7.3f  %-9s %s\n", Now() - gStart, source, text.c_str());
    // Shows each line at once even when the output goes to a pipe, where stdio would hold it back.
    std::fflush(stdout);
}

// A syslog priority is the facility times 8 plus the level: 30 gives facility 3 and level 6,
// "daemon.info". Facilities from 8 up all print as "local".
std::string Decode(int priority)
{
    static const char* const kLevels[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    static const char* const kFacilities[] = {"kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news"};
    const int facility = priority >> 3;
    return std::string(facility < 8 ? kFacilities[facility] : "local") + "." + kLevels[priority & 7];
}

// Goes by what the worker recorded about its own end, not by a wait status: "kill 11" becomes
// "killed by SIGSEGV", "exit 1" becomes "exited with status 1".
std::string HowEnded(const WorkerRun& run)
{
    const std::string end = run.Field("end");
    // Cuts the text to four characters without rounding: 6.001234 shows as 6.00, 12.3456 as 12.3.
    const std::string after = " after " + std::to_string(run.stop - run.start).substr(0, 4) + " s";
    if (end.rfind("kill ", 0) == 0) {
        const int signal = std::atoi(end.c_str() + 5);
        return "killed by SIG" + std::string(sigabbrev_np(signal)) + after;
    }
    return "exited with status " + end.substr(end.find(' ') + 1) + after;
}

// Prints what has changed since the last look: log lines, worker starts and
// ends, the PID file.
class Observer {
public:
    // Events appear in the order log, workers, PID file, with the time of the look and not of the
    // event. Each is printed once, which relies on the log growing at its end and on runs coming
    // in ascending order.
    void Look()
    {
        const auto lines = LogLines();
        for (; logSeen_ < lines.size(); ++logSeen_) {
            const LogLine& line = lines[logSeen_];
            Say("syslog", Decode(line.priority) + " " + line.ident + "[" + std::to_string(line.pid) + "]: " + line.text);
        }
        const auto runs = WorkerRuns();
        for (const WorkerRun& run : runs) {
            const std::string name = std::string("#").append(std::to_string(run.number));
            // "ready" is written after the PID, parent and arguments, so waiting for it means that
            // the fields printed here are there.
            if (run.number > started_ && run.fields.count("ready") != 0) {
                started_ = run.number;
                Say("worker", name + " started: pid " + run.Field("pid") + ", parent " + run.Field("ppid") + ", " +
                                  run.Field("argv0") + " " + run.Field("argv1"));
            }
            if (run.number > ended_ && run.ended) {
                ended_ = run.number;
                Say("worker", name + " ended: " + HowEnded(run));
            }
        }
        const std::string pidFile = Exists(kPidFile) ? ReadFile(kPidFile) : "(none)";
        if (pidFile != pidFile_) {
            pidFile_ = pidFile;
            Say("pidfile", std::string(kPidFile) + ": " + pidFile);
        }
    }

    // Looks on until `done` holds; false at the deadline.
    bool Until(const std::function<bool()>& done, double seconds = 20)
    {
        // Looks before it asks, so whatever fulfils the condition has been printed by the time the
        // scenario goes on.
        return WaitUntil(
            [&] {
                Look();
                return done();
            },
            seconds);
    }

private:
    std::size_t logSeen_ = 0;
    int started_ = 0;
    int ended_ = 0;
    // Starts as "(none)" so that a missing file is not reported at first, while its later removal
    // is.
    std::string pidFile_ = "(none)";
};

// Returns 1, so that main can report, clean up and leave in one statement.
int Fail(const std::string& why)
{
    Say("demo", "FAILED: " + why);
    KillLeftovers();
    return 1;
}

// Takes run numbers from 1. The size is tested before the index is used, as the run may not exist
// yet.
bool RunStarted(int number)
{
    const auto runs = WorkerRuns();
    return static_cast<int>(runs.size()) >= number && runs[static_cast<std::size_t>(number) - 1].fields.count("ready");
}

}  // namespace

int main()
{
    gStart = Now();
    const std::string failure = PrepareSandbox();
    if (!failure.empty()) {
        std::fprintf(stderr,
                     "demo: cannot make a private namespace: %s\n"
                     "demo: run it as root, or allow unprivileged user namespaces "
                     "(sysctl kernel.unprivileged_userns_clone=1, user.max_user_namespaces > 0)\n",
                     failure.c_str());
        return 1;
    }
    Say("demo", std::string("sandbox: private ") + (MachineRoot() ? "mount namespace" : "user and mount namespaces") +
                    ", its own /opt/velmorand and /dev/log; the fake worker stands in for the server");
    Observer observe;

    Say("demo", "-- start, a long run, then a crash");
    LaunchOptions options;
    options.plan = kPlan;
    Say("demo", "$ zevuzizu-watchdog");
    const LaunchResult launched = Launch(options);
    if (!WIFEXITED(launched.status) || WEXITSTATUS(launched.status) != 0) return Fail("the launcher did not return 0");
    Say("launcher", "returned 0 at once; supervisor pid " + std::to_string(launched.supervisor));
    const pid_t supervisor = launched.supervisor;
    // Run 1 sleeps 6 s and then kills itself with SIGSEGV, which the default deadline of 20 s
    // covers.
    if (!observe.Until([] { return RunStarted(2); })) return Fail("no restart after the crash");

    Say("demo", "-- SIGHUP: the worker answers SIGINT by exiting, and is replaced at once");
    // Index 1 is run 2, which holds until it is signalled. Waiting until it is 5.5 s old keeps it
    // from counting as a fast failure, which would bring a pause before run 3.
    const double longRun = WorkerRuns()[1].start + 5.5;
    observe.Until([&] { return Now() >= longRun; });
    Say("demo", "$ kill -HUP " + std::to_string(supervisor));
    kill(supervisor, SIGHUP);
    if (!observe.Until([] { return RunStarted(3); })) return Fail("no restart after SIGHUP");

    Say("demo", "-- fast failures, each followed by a 5-second pause");
    // Runs 3 to 5 exit at once, and three pauses of 5 s take 15 s, hence the longer deadline. Run
    // 6 is the one that holds.
    if (!observe.Until([] { return RunStarted(6); }, 30)) return Fail("fast failures were not restarted");

    Say("demo", "-- SIGTERM: the worker dies of SIGINT, the supervisor stops cleanly");
    // The condition does not come true, so this is a one-second wait that goes on printing events.
    observe.Until([] { return false; }, 1);
    Say("demo", "$ kill -TERM " + std::to_string(supervisor));
    kill(supervisor, SIGTERM);
    const auto status = WaitExit(supervisor, 20);
    // One more look, for the log lines, the worker's end and the change of the PID file that came
    // during the wait.
    observe.Look();
    // An empty status means the deadline passed; the second test catches a supervisor that was
    // killed by a signal.
    if (!status || !WIFEXITED(*status)) return Fail("the supervisor did not exit");
    Say("demo", "supervisor exited with status " + std::to_string(WEXITSTATUS(*status)));
    // A clean stop takes both: exit status 0 and a PID file that is gone.
    if (WEXITSTATUS(*status) != 0 || Exists(kPidFile)) return Fail("not a clean stop");
    KillLeftovers();
    Say("demo", "done: nothing is left running, and the sandbox goes with this process");
    return 0;
}
