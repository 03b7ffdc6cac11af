// The supervisor's state at a glance (--status): what it says through a
// worker's life, after the supervisor is gone, and what it makes of a state
// file that it did not write.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {
namespace {

constexpr const char* kStateFile = "/run/zevuzizu-watchdog.state";
constexpr const char* kName = "zevuzizu-watchdog";

struct Status {
    int code = -1;
    std::string line;
};

// How to ask `form` (--status, --status=fields, ...); as `uid`, through a
// copy of the program that any account can run (the build tree may be
// closed to others, as a builder's is).
LaunchOptions Asking(const std::string& form, uid_t uid = static_cast<uid_t>(-1))
{
    LaunchOptions options;
    options.args = {form};
    if (uid != static_cast<uid_t>(-1)) {
        options.uid = uid;
        options.program = "/opt/velmorand/bin/zevuzizu-watchdog";
        EXPECT_TRUE(Exists(options.program) || CopyBuiltProgram(options.program));
    }
    return options;
}

// Asks --status.
Status AskStatus(uid_t uid = static_cast<uid_t>(-1))
{
    const LaunchResult asked = Launch(Asking("--status", uid));
    EXPECT_EQ(asked.stderrText, "");
    return {WIFEXITED(asked.status) ? WEXITSTATUS(asked.status) : -1, asked.stdoutText};
}

// A line's durations ("for 12 s", "12 s ago", "in 3 s") are left out of
// what is compared: the expected line says "N s" for each.
bool SameButForDurations(const std::string& line, const std::string& expected)
{
    std::string pattern;
    for (std::size_t at = 0; at < expected.size(); ++at) {
        if (expected.compare(at, 3, "N s") == 0) {
            pattern += "# s";
            at += 2;
        } else if (expected[at] == '#') {
            return false;
        } else {
            pattern += expected[at];
        }
    }
    return MatchesWithNumbers(line, pattern);
}

// Waits until --status says `line`, durations aside, with `code`.
::testing::AssertionResult StatusBecomes(int code, const std::string& line)
{
    Status last;
    const bool seen = WaitUntil([&] {
        last = AskStatus();
        return last.code == code && SameButForDurations(last.line, line + "\n");
    });
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << last.code << ": " << last.line;
}

pid_t WorkerPid(std::size_t run)
{
    const auto runs = WaitForRuns(run);
    return runs.size() < run ? 0 : static_cast<pid_t>(std::stoi(runs[run - 1].Field("pid")));
}

std::string Running(pid_t supervisor, const std::string& what)
{
    return std::string(kName) + " is running (PID " + std::to_string(supervisor) + "): " + what;
}

std::string Pid(pid_t pid)
{
    return std::to_string(pid);
}

class StatusTest : public SandboxTest {};

// One supervisor's life: a start, a restart by SIGHUP, the pause after it,
// a crash and its pause, the next worker, a stop and the end.
TEST_F(StatusTest, NamesTheWorkerItsStateAndTheCountsAtEachChange)
{
    LaunchOptions options;
    options.plan = "int=exit,hold;kill=SEGV;int=graceful,shutdown=3000,hold";
    const pid_t supervisor = StartSupervisorAndWorker(options);
    ASSERT_GT(supervisor, 0);
    EXPECT_TRUE(StatusBecomes(0, Running(supervisor, "running worker PID " + Pid(WorkerPid(1)) +
                                                         ", for N s; 1 worker started, 0 short runs in a row")));
    struct stat file = {};
    ASSERT_EQ(stat(kStateFile, &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0644u) << "any account may read it";
    if (CanTakeAnotherUser()) {
        const Status asked = AskStatus(1234);
        EXPECT_EQ(asked.code, 0) << asked.line;
        EXPECT_EQ(asked.line.rfind(Running(supervisor, "running worker PID"), 0), 0u) << asked.line;
    }

    kill(supervisor, SIGHUP);
    // The worker was young: the restart waits for the pause after its short
    // run, and says so.
    EXPECT_TRUE(StatusBecomes(0, Running(supervisor, "pausing 5 s after a short run, for N s, then the restart that "
                                                     "waits for it, in N s; 1 worker started, 0 short runs in a row; "
                                                     "the last one exited with status 0 after a restart request")));
    // The second worker crashes at once: a short run that counts.
    EXPECT_TRUE(StatusBecomes(0, Running(supervisor, "pausing 5 s after a short run, for N s; 2 workers started, "
                                                     "1 short run in a row; the last one was killed by signal 11 "
                                                     "(SIGSEGV)")));
    const pid_t third = WorkerPid(3);
    ASSERT_GT(third, 0);
    EXPECT_TRUE(StatusBecomes(0, Running(supervisor, "running worker PID " + Pid(third) +
                                                         ", for N s; 3 workers started, 1 short run in a row; the "
                                                         "last one was killed by signal 11 (SIGSEGV)")));

    kill(supervisor, SIGTERM);
    EXPECT_TRUE(StatusBecomes(0, Running(supervisor, "stopping worker PID " + Pid(third) +
                                                         ", for N s; 3 workers started, 1 short run in a row; the "
                                                         "last one was killed by signal 11 (SIGSEGV)")));
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
    // The run that a stop ended short counts, as any short run that no
    // restart asked for.
    EXPECT_TRUE(StatusBecomes(3, std::string(kName) + " is not running; its last supervisor (PID " + Pid(supervisor) +
                                     ") stopped N s ago; 3 workers started, 2 short runs in a row; the last one "
                                     "exited with status 0 after a stop request"));
}

// A killed supervisor's state is never shown as current; the next one
// shows its wait for the worker that the killed one left.
TEST_F(StatusTest, AKilledSupervisorReadsAsNotRunningAndTheNextShowsItsWait)
{
    LaunchOptions options;
    options.plan = "int=graceful,shutdown=4000,hold;hold";
    const pid_t killed = StartSupervisorAndWorker(options);
    ASSERT_GT(killed, 0);
    const pid_t earlier = WorkerPid(1);
    kill(killed, SIGKILL);
    ASSERT_TRUE(WaitExit(killed).has_value());
    // The worker shuts down, asked by the kernel: it is named, as the one
    // that the next start waits for.
    const Status left = AskStatus();
    EXPECT_EQ(left.code, 3);
    EXPECT_TRUE(SameButForDurations(left.line, std::string(kName) + " is not running; its last supervisor (PID " +
                                                   Pid(killed) + ") was killed or the machine went down while running "
                                                   "worker PID " + Pid(earlier) + ", begun N s ago; 1 worker started, "
                                                   "0 short runs in a row; worker PID " + Pid(earlier) +
                                                   " still runs without a supervisor\n"))
        << left.line;

    const pid_t next = StartSupervisor(options);
    ASSERT_GT(next, 0);
    EXPECT_TRUE(StatusBecomes(0, Running(next, "waiting for worker PID " + Pid(earlier) +
                                                   " of an earlier supervisor to end, for N s; 0 workers started, "
                                                   "0 short runs in a row")));
    const pid_t second = WorkerPid(2);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(StatusBecomes(0, Running(next, "running worker PID " + Pid(second) +
                                                   ", for N s; 1 worker started, 0 short runs in a row")));
    kill(next, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(next), 0));
}

// `value` in `width` digits, padded with zeros; a word padded with spaces.
std::string Digits(unsigned long long value, std::size_t width)
{
    std::string text = std::to_string(value);
    return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
}

std::string Word(const std::string& word, std::size_t width)
{
    return word + std::string(width > word.size() ? width - word.size() : 0, ' ');
}

// Seals a record of 512 bytes as the manual page says: Fletcher's check of
// the 502 bytes before it, in 8 hex digits, and the newline.
std::string Sealed(std::string record)
{
    record.resize(502, ' ');
    unsigned long first = 0;
    unsigned long second = 0;
    for (const char c : record) {
        first += static_cast<unsigned char>(c);
        second += first;
    }
    char check[16];
    std::snprintf(check, sizeof check, " %08lx\n", ((second & 0xffffUL) << 16) | (first & 0xffffUL));
    return record + check;
}

// A record as a supervisor lays it out, naming `supervisor`: running worker
// 4242 since the clock's start, 7 workers started, 2 short runs in a row,
// the last one's exit with status 1.
std::string Record(const std::string& boot, pid_t supervisor, const std::string& start,
                   const std::string& activity = "running")
{
    return Sealed("zevuzizu-state-2 " + Word(boot, 36) + " " + Digits(static_cast<unsigned long long>(supervisor), 10) +
                  " " + Digits(std::stoull(start), 20) + " " + Word(activity, 9) + " " + Digits(4242, 10) + " " +
                  Digits(0, 20) + " " + Digits(7, 10) + " " + Digits(2, 10) + " " + Word("none", 7) + " " +
                  Digits(0, 5) + " " + Digits(0, 10) + " " + Digits(1, 10) + " " + Digits(0, 10) + " " +
                  Digits(0, 10) + " 1 " + Digits(0, 12) + ".e." + Digits(1, 3) + "." + Digits(0, 12) + ".u ");
}

// Each state that an operator or a probe meets, reached by the test step
// by step: the line, the field form, the readiness answer and the status,
// asked as root and, where a process can take another user, as another
// account. Durations are checked against what the test waited.
struct Fields {
    std::map<std::string, std::string> values;
    int code = -1;
};

constexpr uid_t kAnotherAccount = 1234;

uid_t Asker(bool otherAccount)
{
    return otherAccount ? kAnotherAccount : static_cast<uid_t>(-1);
}

Fields AskFields(bool otherAccount)
{
    const LaunchResult asked = Launch(Asking("--status=fields", Asker(otherAccount)));
    Fields fields;
    fields.code = WIFEXITED(asked.status) ? WEXITSTATUS(asked.status) : -1;
    std::istringstream lines(asked.stdoutText);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        EXPECT_NE(equals, std::string::npos) << "not name=value: " << line;
        if (equals != std::string::npos) fields.values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return fields;
}

int AskReady(bool otherAccount)
{
    const LaunchResult asked = Launch(Asking("--status=ready", Asker(otherAccount)));
    return WIFEXITED(asked.status) ? WEXITSTATUS(asked.status) : -1;
}

struct StateRow {
    const char* name;
    const char* plan;
    // Brings the supervisor (0: none is started) to the state; returns
    // false, having failed the test, where it could not.
    bool (*reach)(pid_t supervisor);
    const char* line;  // after the name and "is running (PID #): " or "is not running; "; "N s" for durations
    int code;
    int ready;  // --status=ready
    std::map<std::string, std::string> fields;
    bool rootOnly;  // a part of the line that only root can tell
};

pid_t FirstWorker()
{
    const auto runs = WaitForRuns(1);
    return runs.empty() ? 0 : static_cast<pid_t>(std::stoi(runs[0].Field("pid")));
}

// Waits for the field form to show `state`.
bool AwaitState(const std::string& state)
{
    return WaitUntil([&] { return AskFields(false).values["state"] == state; });
}

bool KillAndAwaitItsEnd(pid_t supervisor)
{
    kill(supervisor, SIGKILL);
    return WaitExit(supervisor).has_value();
}

const StateRow kStateRows[] = {
    {"NeverStarted", "hold", nullptr, "", 3, 3, {{"running", "no"}, {"ready", "no"}, {"state", "none"}}, false},
    {"RunningForAWhile", "hold", [](pid_t) { return FirstWorker() > 0 && usleep(1'100'000) == 0; },
     "running worker PID #, for N s; 1 worker started, 0 short runs in a row", 0, 0,
     {{"running", "yes"}, {"ready", "yes"}, {"state", "running"}, {"pending", "none"}, {"last_end", "none"},
      {"workers_started", "1"}},
     false},
    {"JustRestarted", "int=exit,hold;hold",
     [](pid_t supervisor) {
         return FirstWorker() > 0 && kill(supervisor, SIGHUP) == 0 && WaitForRuns(2).size() == 2 &&
                AwaitState("running");
     },
     "running worker PID #, for N s; 2 workers started, 0 short runs in a row; the last one exited with status 0 "
     "after a restart request",
     0, 0,
     {{"ready", "yes"}, {"last_end", "exit"}, {"last_status", "0"}, {"last_cause", "restart"}, {"ends_exit_zero", "1"},
      {"ends_asked", "1"}},
     false},
    {"PausingWithAStopPending", "int=exit,hold",
     [](pid_t supervisor) { return FirstWorker() > 0 && kill(supervisor, SIGTERM) == 0 && AwaitState("pausing"); },
     "pausing 5 s after a short run, for N s, then the stop that waits for it, in N s; 1 worker started, 1 short run "
     "in a row; the last one exited with status 0 after a stop request",
     0, 1, {{"ready", "no"}, {"state", "pausing"}, {"pending", "stop"}, {"last_cause", "stop"}}, false},
    {"PausingWithARestartPending", "int=exit,hold",
     [](pid_t supervisor) { return FirstWorker() > 0 && kill(supervisor, SIGHUP) == 0 && AwaitState("pausing"); },
     "pausing 5 s after a short run, for N s, then the restart that waits for it, in N s; 1 worker started, 0 short "
     "runs in a row; the last one exited with status 0 after a restart request",
     0, 1, {{"ready", "no"}, {"pending", "restart"}, {"last_cause", "restart"}}, false},
    {"CrashLoop", "exit=1",
     [](pid_t) { return WaitForRuns(2).size() == 2 && WaitForRunEnded(2) && AwaitState("pausing"); },
     "pausing 5 s after a short run, for N s; 2 workers started, 2 short runs in a row; the last one exited with "
     "status 1",
     0, 1, {{"ready", "no"}, {"pending", "none"}, {"ends_exit_other", "2"}, {"last_status", "1"}}, false},
    // Each end its own, so that the five kept show in order, the first gone.
    {"GaveUp", "exit=1;exit=2;exit=3;exit=4;exit=5;exit=6", [](pid_t supervisor) { return WaitExit(supervisor, 60).has_value(); },
     "its last supervisor (PID #) gave up after 6 short runs in a row N s ago; 6 workers started, 6 short runs in a "
     "row; the last one exited with status 6",
     3, 3,
     {{"running", "no"}, {"state", "gave-up"}, {"ends_exit_other", "6"}, {"end.1", "# exit 6 # unasked"},
      {"end.2", "# exit 5 # unasked"}, {"end.3", "# exit 4 # unasked"}, {"end.4", "# exit 3 # unasked"},
      {"end.5", "# exit 2 # unasked"}},
     false},
    {"Stopped", "hold", [](pid_t supervisor) { return kill(supervisor, SIGTERM) == 0 && WaitExit(supervisor).has_value(); },
     "its last supervisor (PID #) stopped N s ago; 1 worker started, 0 short runs in a row; the last one was "
     "killed by signal 2 (SIGINT) after a stop request",
     3, 3, {{"running", "no"}, {"state", "stopped"}, {"last_signal", "2"}, {"ends_signal", "1"}}, false},
    {"KilledWithItsWorkerGone", "hold",
     [](pid_t supervisor) {
         const pid_t worker = FirstWorker();
         return worker > 0 && KillAndAwaitItsEnd(supervisor) && WaitUntil([&] { return !Alive(worker); });
     },
     "its last supervisor (PID #) was killed or the machine went down while running worker PID #, begun N s ago; 1 "
     "worker started, 0 short runs in a row",
     3, 3, {{"running", "no"}, {"state", "killed"}, {"left_worker", ""}}, false},
    {"KilledWithItsWorkerStillRunning", "int=ignore,hold",
     [](pid_t supervisor) { return FirstWorker() > 0 && KillAndAwaitItsEnd(supervisor); },
     "its last supervisor (PID #) was killed or the machine went down while running worker PID #, begun N s ago; 1 "
     "worker started, 0 short runs in a row; worker PID # still runs without a supervisor",
     3, 3, {{"running", "no"}, {"state", "killed"}, {"left_worker", "#"}}, true},
    {"WorkerKilledBySignal", "hold;hold",
     [](pid_t) {
         const pid_t worker = FirstWorker();
         return worker > 0 && kill(worker, SIGTERM) == 0 && AwaitState("pausing");
     },
     "pausing 5 s after a short run, for N s; 1 worker started, 1 short run in a row; the last one was killed by "
     "signal 15 (SIGTERM)",
     0, 1, {{"last_end", "signal"}, {"last_signal", "15"}, {"last_cause", "unasked"}, {"ends_signal", "1"}}, false},
};

void PrintTo(const StateRow& tested, std::ostream* out)
{
    *out << tested.name;
}

class StateTableTest : public SandboxTest, public ::testing::WithParamInterface<StateRow> {};

TEST_P(StateTableTest, SaysItInWordsInFieldsAndInItsStatus)
{
    const StateRow& row = GetParam();
    pid_t supervisor = 0;
    const double started = Now();
    if (row.reach != nullptr) {
        LaunchOptions options;
        options.plan = row.plan;
        supervisor = StartSupervisorAndWorker(options);
        ASSERT_GT(supervisor, 0);
        ASSERT_TRUE(row.reach(supervisor)) << "the state was not reached";
    }
    const double waited = Now() - started;
    for (const bool otherAccount : {false, true}) {
        if (otherAccount && !CanTakeAnotherUser()) continue;
        SCOPED_TRACE(otherAccount ? "asked by another account" : "asked as root");
        const Status asked = AskStatus(Asker(otherAccount));
        EXPECT_EQ(asked.code, row.code) << asked.line;
        std::string line = row.line;
        if (otherAccount && row.rootOnly) line = line.substr(0, line.rfind("; "));
        const std::string expected = std::string(kName) +
                                     (row.code == 0 ? " is running (PID #): " : line.empty() ? " is not running" : " is not running; ") +
                                     line + "\n";
        // '#' stands for any id, "N s" for any duration.
        std::string pattern = expected;
        for (std::size_t at = 0; (at = pattern.find("N s", at)) != std::string::npos;) pattern.replace(at, 1, "#");
        EXPECT_TRUE(MatchesWithNumbers(asked.line, pattern)) << asked.line;
        Fields fields = AskFields(otherAccount);
        EXPECT_EQ(fields.code, row.code);
        for (const auto& [name, value] : row.fields) {
            if (otherAccount && row.rootOnly && name == "left_worker") continue;
            const auto found = fields.values.find(name);
            ASSERT_NE(found, fields.values.end()) << "no field " << name;
            if (value.find('#') != std::string::npos) {
                EXPECT_TRUE(MatchesWithNumbers(found->second, value)) << name << "=" << found->second;
            } else {
                EXPECT_EQ(found->second, value) << name;
            }
        }
        // How long the state has lasted, within what the test waited.
        const auto lasted = fields.values.find("state_for");
        if (lasted != fields.values.end() && !lasted->second.empty()) {
            EXPECT_LE(std::stod(lasted->second), waited + 2.0);
        }
        EXPECT_EQ(AskReady(otherAccount), row.ready);
    }
    if (supervisor > 0 && Alive(supervisor)) {
        kill(supervisor, SIGTERM);
        EXPECT_TRUE(WaitExit(supervisor).has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(State, StateTableTest, ::testing::ValuesIn(kStateRows), CaseName());

// A supervisor runs where it holds the lock, as the launcher judges it;
// the state is shown as its own only where it names that process, begun
// when it did: this test's own process stands in. A boot id that reads
// otherwise than it did for the supervisor (a container's manager may show
// one of its own) does not matter then. A record whose supervisor holds no
// lock is the last one's, however alive its process looks.
enum class Shown { kCurrent, kEarlierSupervisors, kNotRunning };

struct IdentityCase {
    const char* name;
    bool sameBoot;
    bool sameStart;
    bool holdsLock;
    Shown shown;
};

const IdentityCase kIdentities[] = {
    {"ThisBootAndThisProcessWithoutTheLock", true, true, false, Shown::kNotRunning},
    {"AnotherProcessWithItsId", true, false, false, Shown::kNotRunning},
    {"AnEarlierBoot", false, true, false, Shown::kNotRunning},
    {"ThisProcessThatHoldsTheLock", true, true, true, Shown::kCurrent},
    {"AnotherBootIdButItHoldsTheLock", false, true, true, Shown::kCurrent},
    {"AnotherProcessWithItsIdThatHoldsTheLock", false, false, true, Shown::kEarlierSupervisors},
};

void PrintTo(const IdentityCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class RecordIdentityTest : public SandboxTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(RecordIdentityTest, TellsWhetherItsSupervisorRuns)
{
    const IdentityCase& tested = GetParam();
    const std::string start = StartTime(getpid());
    ASSERT_FALSE(start.empty());
    const std::string boot = tested.sameBoot ? BootId() : "00000000-0000-4000-8000-000000000000";
    const std::string startShown = tested.sameStart ? start : std::to_string(std::stoull(start) + 1);
    ASSERT_TRUE(WriteFile(kStateFile, Record(boot, getpid(), startShown)));
    const int lock = tested.holdsLock ? HoldLock(kLockFile, F_WRLCK) : -1;
    ASSERT_EQ(tested.holdsLock, lock >= 0);
    const Status asked = AskStatus();
    if (lock >= 0) close(lock);
    EXPECT_EQ(asked.code, tested.shown == Shown::kNotRunning ? 3 : 0) << asked.line;
    const std::string counts = "; 7 workers started, 2 short runs in a row; the last one exited with status 1\n";
    switch (tested.shown) {
    case Shown::kCurrent:
        EXPECT_TRUE(SameButForDurations(asked.line, Running(getpid(), "running worker PID 4242, for N s" + counts)))
            << asked.line;
        break;
    case Shown::kEarlierSupervisors:
        EXPECT_EQ(asked.line, std::string(kName) + " is running (PID " + Pid(getpid()) + "); the state in " +
                                  kStateFile + " is an earlier supervisor's\n");
        break;
    case Shown::kNotRunning:
        // When what it did began is told only in the record's own boot.
        EXPECT_TRUE(SameButForDurations(asked.line, std::string(kName) + " is not running; its last supervisor (PID " +
                                                        Pid(getpid()) +
                                                        ") was killed or the machine went down while running worker "
                                                        "PID 4242" + (tested.sameBoot ? ", begun N s ago" : "") +
                                                        counts))
            << asked.line;
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Record, RecordIdentityTest, ::testing::ValuesIn(kIdentities), CaseName());

// A record caught in the middle of a write is never shown: the test, as a
// supervisor that holds the state file's lock, rewrites its record one byte
// at a time, and each answer between is the old record's line, the new
// one's, or that the state cannot be read.
TEST_F(StatusTest, ARecordCaughtInTheMiddleOfAWriteIsNeverShown)
{
    const std::string before = Record(BootId(), getpid(), StartTime(getpid()), "running");
    const std::string after = Record(BootId(), getpid(), StartTime(getpid()), "pausing");
    const int fd = open(kStateFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &whole), 0);
    const std::string counts = "; 7 workers started, 2 short runs in a row; the last one exited with status 1\n";
    const std::string oldLine = Running(getpid(), "running worker PID 4242, for N s" + counts);
    const std::string newLine = Running(getpid(), "pausing 5 s after a short run, for N s" + counts);
    const std::string unread = std::string(kName) + " is running (PID " + Pid(getpid()) +
                               "); its state cannot be read: state file " + kStateFile + " holds no state record\n";
    ASSERT_TRUE(SameButForDurations(AskStatus().line, oldLine));
    int torn = 0;
    for (std::size_t at = 0; at < after.size(); ++at) {
        if (after[at] == before[at]) continue;
        ASSERT_EQ(pwrite(fd, &after[at], 1, static_cast<off_t>(at)), 1);
        const Status asked = AskStatus();
        const bool shown = SameButForDurations(asked.line, oldLine) || SameButForDurations(asked.line, newLine);
        EXPECT_TRUE(shown || asked.line == unread) << "byte " << at << ": " << asked.line;
        torn += asked.line == unread ? 1 : 0;
        EXPECT_EQ(asked.code, 0);
    }
    EXPECT_GT(torn, 0) << "no byte left the record torn";
    EXPECT_TRUE(SameButForDurations(AskStatus().line, newLine));
    close(fd);
}

// What may lie at the state file's path: each is refused with a line
// saying why, never followed, read in full or waited on; and a supervisor
// that finds one there supervises all the same, and says why it keeps no
// state, where the path holds no plain file that it can replace.
struct HostileCase {
    const char* name;
    bool (*make)();
    const char* why;          // as --status says it
    bool supervisorKeepsOff;  // the supervisor leaves it as it is
    bool needsAnotherUser;    // a file that another account owns
};

bool MakeLink()
{
    return WriteFile("/run/elsewhere", Record(BootId(), getpid(), StartTime(getpid()))) &&
           symlink("/run/elsewhere", kStateFile) == 0;
}

bool MakeFifo()
{
    return mkfifo(kStateFile, 0644) == 0;
}

bool MakeDirectory()
{
    return mkdir(kStateFile, 0755) == 0;
}

bool MakeHugeFile()
{
    std::string huge;
    for (int copy = 0; copy < 8192; ++copy) huge += Record(BootId(), getpid(), StartTime(getpid()));
    return WriteFile(kStateFile, huge);
}

bool MakeGarbage()
{
    return WriteFile(kStateFile, std::string(159, 'x') + "\n");
}

bool MakeSecondName()
{
    return WriteFile("/run/elsewhere", Record(BootId(), getpid(), StartTime(getpid()))) &&
           link("/run/elsewhere", kStateFile) == 0;
}

// A record that reads as current, but that another account owns: it tells
// nothing of root's supervisor.
bool MakeForeignFile()
{
    return WriteFile(kStateFile, Record(BootId(), getpid(), StartTime(getpid()))) && chown(kStateFile, 1234, 1234) == 0;
}

const HostileCase kHostile[] = {
    {"SymbolicLink", MakeLink, "is a symbolic link", true, false},
    {"Fifo", MakeFifo, "is not a regular file", true, false},
    {"Directory", MakeDirectory, "is not a regular file", true, false},
    {"SecondNameOfAnotherFile", MakeSecondName, "has more than one name", true, false},
    {"HugeFile", MakeHugeFile, "holds no state record", false, false},
    {"Garbage", MakeGarbage, "holds no state record", false, false},
    {"AnotherAccountsFile", MakeForeignFile, "belongs to another account", false, true},
};

// Where no other account can own a file (a user namespace that maps one
// user), its case is not run.
std::vector<HostileCase> HostileCasesHere()
{
    std::vector<HostileCase> cases;
    for (const auto& tested : kHostile) {
        if (!tested.needsAnotherUser || CanTakeAnotherUser()) {
            cases.push_back(tested);
        } else {
            LeaveOut(std::string("AtThePath/HostileStateFileTest/") + tested.name, kNeedsAnotherUser);
        }
    }
    return cases;
}

void PrintTo(const HostileCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class HostileStateFileTest : public SandboxTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileStateFileTest, IsRefusedWithAClearLine)
{
    const HostileCase& tested = GetParam();
    ASSERT_TRUE(tested.make());
    // No supervisor holds the lock: none runs, and the state says nothing.
    const Status asked = AskStatus();
    EXPECT_EQ(asked.code, 3);
    EXPECT_EQ(asked.line, std::string(kName) + " is not running; state file " + kStateFile + " " + tested.why + "\n");

    struct stat before = {};
    ASSERT_EQ(lstat(kStateFile, &before), 0);
    const pid_t supervisor = StartSupervisorAndWorker();
    ASSERT_GT(supervisor, 0);
    if (tested.supervisorKeepsOff) {
        EXPECT_TRUE(WaitForLog(std::string("Cannot write ZEVUzizu state file ") + kStateFile + ": " + tested.why));
        // It runs, as its lock tells, and why its state cannot be read is said.
        const Status running = AskStatus();
        EXPECT_EQ(running.code, 0);
        EXPECT_EQ(running.line, std::string(kName) + " is running (PID " + Pid(supervisor) +
                                    "); its state cannot be read: state file " + kStateFile + " " + tested.why + "\n");
        struct stat after = {};
        ASSERT_EQ(lstat(kStateFile, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (Exists("/run/elsewhere")) {
            EXPECT_EQ(ReadFile("/run/elsewhere"), Record(BootId(), getpid(), StartTime(getpid())));
        }
    } else {
        EXPECT_TRUE(StatusBecomes(0, Running(supervisor, "running worker PID " + Pid(WorkerPid(1)) +
                                                             ", for N s; 1 worker started, 0 short runs in a row")));
    }
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

INSTANTIATE_TEST_SUITE_P(AtThePath, HostileStateFileTest, ::testing::ValuesIn(HostileCasesHere()), CaseName());

// Where the host hides or refuses what the state needs, --status asks what
// the launcher asks (the locks, the PID file), and never says "not
// running" while a supervisor of the queue runs: with /run read-only (the
// lock beside the PID file, and an earlier supervisor's state left in
// /run), with a /run that any account can write (the lock beside the PID
// file, as in a container run with --user), from an account whose /proc
// hides root's processes (hidepid=2), and from a child PID namespace that
// shares /run, whose ids are not the supervisor's. Each is asked as root
// and, where a process can take another user, as another account. Where
// nothing that it can see tells (another account, in a child PID namespace
// whose lock table leaves root's lock out, with no state kept), it says
// that it cannot tell.
struct HiddenCase {
    const char* name;
    void (*prepareHost)();          // before the supervisor starts
    const char* line;               // '#' for any run of digits; "" for the state's own line
    bool asOtherAccountOnly;        // the case is about another account's view
    bool inChildPidNamespace;       // asked from a PID namespace of its own
    const char* otherAccountsLine;  // where another account is told otherwise, with status 4
};

void LeaveEarlierStateThenMakeRunReadOnly()
{
    ASSERT_TRUE(WriteFile(kStateFile, Record(BootId(), 4243, "1")));
    ASSERT_EQ(mount("/run", "/run", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
}

void MakeRunWritableByAll()
{
    ASSERT_EQ(chmod("/run", 01777), 0);
}

void MakeRunReadOnly()
{
    ASSERT_EQ(mount("/run", "/run", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
}

const HiddenCase kHidden[] = {
    {"RunReadOnly", LeaveEarlierStateThenMakeRunReadOnly,
     "zevuzizu-watchdog is running (PID #); the state in /run/zevuzizu-watchdog.state is an earlier supervisor's\n",
     false, false, nullptr},
    {"RunWritableByAll", MakeRunWritableByAll,
     "zevuzizu-watchdog is running (PID #); it keeps no state in /run/zevuzizu-watchdog.state: /run is writable by "
     "other accounts\n",
     false, false, nullptr},
    {"ProcHidesRootsProcesses", nullptr, "", true, false, nullptr},
    {"ChildPidNamespaceSharingRun", nullptr,
     "zevuzizu-watchdog is running (PID #): running worker PID #, for # s; 1 worker started, 0 short runs in a row\n",
     false, true, nullptr},
    {"ChildPidNamespaceSharingARunReadOnly", MakeRunReadOnly,
     "zevuzizu-watchdog is running (in another PID namespace); it keeps no state in /run/zevuzizu-watchdog.state: "
     "Read-only file system\n",
     false, true,
     "zevuzizu-watchdog: cannot tell whether it runs: lock file /opt/velmorand/queue/pid.lock: the kernel's lock "
     "table leaves out other PID namespaces' locks\n"},
};

struct HiddenAsked {
    HiddenCase host;
    bool otherAccount;
    std::string name;
};

std::vector<HiddenAsked> HiddenCasesHere()
{
    std::vector<HiddenAsked> cases;
    for (const auto& host : kHidden) {
        if (!host.asOtherAccountOnly) cases.push_back({host, false, std::string(host.name) + "_AskedAsRoot"});
        if (CanTakeAnotherUser()) {
            cases.push_back({host, true, std::string(host.name) + "_AskedByAnotherAccount"});
        } else {
            LeaveOut(std::string("Host/HiddenHostTest/") + host.name + "_AskedByAnotherAccount", kNeedsAnotherUser);
        }
    }
    return cases;
}

void PrintTo(const HiddenAsked& tested, std::ostream* out)
{
    *out << tested.name;
}

class HiddenHostTest : public SandboxTest, public ::testing::WithParamInterface<HiddenAsked> {};

TEST_P(HiddenHostTest, NeverSaysNotRunningWhileASupervisorRuns)
{
    const HiddenCase& host = GetParam().host;
    if (host.inChildPidNamespace) {
        ZW_REQUIRE_PID_NAMESPACE();
    }
    if (host.prepareHost != nullptr) host.prepareHost();
    if (HasFatalFailure()) return;
    const pid_t supervisor = StartSupervisorAndWorker();
    ASSERT_GT(supervisor, 0);

    LaunchOptions options;
    options.args = {"--status"};
    const bool otherAccount = GetParam().otherAccount;
    if (otherAccount) {
        options.program = "/opt/velmorand/bin/zevuzizu-watchdog";
        ASSERT_TRUE(Exists(options.program) || CopyBuiltProgram(options.program));
    }
    const bool hidePid = std::string(host.name) == "ProcHidesRootsProcesses";
    const bool childPidNamespace = host.inChildPidNamespace;
    // The namespaces and mounts are made as root; the account is taken
    // after, by the process that runs the program.
    options.beforeExec = [hidePid, childPidNamespace, otherAccount] {
        if (hidePid && (unshare(CLONE_NEWNS) != 0 || mount("proc", "/proc", "proc", 0, "hidepid=2") != 0)) _exit(90);
        if (childPidNamespace) {
            if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(90);
            // Only a child enters the PID namespace: it runs the program,
            // with a /proc of its own.
            const pid_t inside = fork();
            if (inside != 0) {
                int status = 0;
                _exit(waitpid(inside, &status, 0) == inside && WIFEXITED(status) ? WEXITSTATUS(status) : 91);
            }
            if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(90);
        }
        constexpr uid_t kAccount = 1234;
        if (otherAccount && (setgroups(0, nullptr) != 0 || setresgid(kAccount, kAccount, kAccount) != 0 ||
                             setresuid(kAccount, kAccount, kAccount) != 0)) {
            _exit(92);
        }
    };
    const LaunchResult asked = Launch(options);
    EXPECT_EQ(asked.stderrText, "");
    ASSERT_TRUE(WIFEXITED(asked.status)) << asked.status;
    const bool toldOtherwise = otherAccount && host.otherAccountsLine != nullptr;
    EXPECT_EQ(WEXITSTATUS(asked.status), toldOtherwise ? 4 : 0) << asked.stdoutText;
    const std::string expected = toldOtherwise       ? host.otherAccountsLine
                                 : host.line[0] != '\0' ? host.line
                                                       : std::string(kName) + " is running (PID " + Pid(supervisor) +
                                                             "): running worker PID " + Pid(WorkerPid(1)) +
                                                             ", for # s; 1 worker started, 0 short runs in a row\n";
    EXPECT_TRUE(MatchesWithNumbers(asked.stdoutText, expected)) << asked.stdoutText;

    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

INSTANTIATE_TEST_SUITE_P(Host, HiddenHostTest, ::testing::ValuesIn(HiddenCasesHere()), CaseName());

// A service manager's socket, as NOTIFY_SOCKET names it: a path, or a name
// in the abstract namespace.
struct NotifyCase {
    const char* name;
    bool abstract;
};

const NotifyCase kNotifySockets[] = {{"AtAPath", false}, {"InTheAbstractNamespace", true}};

void PrintTo(const NotifyCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class ServiceManagerTest : public SandboxTest, public ::testing::WithParamInterface<NotifyCase> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        address_ = GetParam().abstract ? "@zevuzizu-notify-" + std::to_string(getpid()) : "/run/notify";
        socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un bound = {};
        bound.sun_family = AF_UNIX;
        address_.copy(bound.sun_path, address_.size());
        if (GetParam().abstract) bound.sun_path[0] = '\0';
        ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&bound),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size())),
                  0)
            << std::strerror(errno);
    }
    void TearDown() override
    {
        if (socket_ >= 0) close(socket_);
        SandboxTest::TearDown();
    }
    // The next notification, or "" when none comes.
    std::string Next()
    {
        pollfd ready = {socket_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(kWait * 1000)) != 1) return "";
        char message[512];
        const ssize_t length = recv(socket_, message, sizeof message, 0);
        return length > 0 ? std::string(message, static_cast<std::size_t>(length)) : "";
    }

    std::string address_;
    int socket_ = -1;
};

// The supervisor tells each change, and no worker is told where to speak.
TEST_P(ServiceManagerTest, HearsEachChange)
{
    LaunchOptions options;
    options.env = {"NOTIFY_SOCKET=" + address_};
    options.plan = "int=exit,hold;int=graceful,shutdown=1000,hold";
    const pid_t supervisor = StartSupervisorAndWorker(options);
    ASSERT_GT(supervisor, 0);
    const std::string first = Pid(WorkerPid(1));
    EXPECT_EQ(Next(), "STATUS=running worker PID " + first + "; 1 worker started, 0 short runs in a row");
    EXPECT_EQ(WorkerRuns()[0].Field("notify"), "(unset)");

    kill(supervisor, SIGHUP);
    const std::string restarted = "; the last one exited with status 0 after a restart request";
    EXPECT_EQ(Next(), "STATUS=pausing 5 s after a short run; 1 worker started, 0 short runs in a row" + restarted);
    const std::string second = Pid(WorkerPid(2));
    EXPECT_EQ(Next(), "STATUS=running worker PID " + second + "; 2 workers started, 0 short runs in a row" + restarted);

    kill(supervisor, SIGTERM);
    EXPECT_EQ(Next(), "STATUS=stopping worker PID " + second + "; 2 workers started, 0 short runs in a row" + restarted);
    const std::string stopped = "; 2 workers started, 1 short run in a row; the last one exited with status 0 after "
                                "a stop request";
    EXPECT_EQ(Next(), "STATUS=pausing 5 s after a short run" + stopped);
    EXPECT_EQ(Next(), "STATUS=stopped" + stopped);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

// A service manager takes the supervisor's word only once it has read the
// PID file, which it does when it reaps the launcher: nothing is told
// before, for up to 2 s from the launcher's end.
TEST_P(ServiceManagerTest, TellsNothingBeforeTheLauncherIsReaped)
{
    LaunchOptions options;
    options.env = {"NOTIFY_SOCKET=" + address_};
    const double started = Now();
    const Spawned spawned = Spawn(options);
    ASSERT_GT(spawned.launcher, 0);
    siginfo_t ended = {};
    const auto launcherEnded = [&] {
        ended.si_pid = 0;
        return waitid(P_PID, static_cast<id_t>(spawned.launcher), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               ended.si_pid == spawned.launcher;
    };
    ASSERT_TRUE(WaitUntil(launcherEnded)) << "the launcher did not end";
    const auto runs = WaitForRuns(1);
    ASSERT_EQ(runs.size(), 1U);
    usleep(100 * 1000);
    pollfd ready = {socket_, POLLIN, 0};
    const bool told = poll(&ready, 1, 0) != 0;
    // The supervisor waits 2 s at most, from before the launcher's end: a
    // machine that took longer to get here tells nothing of that wait.
    if (Now() - started < 1.8) {
        EXPECT_FALSE(told) << "told before the launcher was reaped";
    } else {
        std::printf("too slow to look within the supervisor's 2 s: only the line after the reaping is checked\n");
    }
    EXPECT_TRUE(ExitedWith(WaitExit(spawned.launcher), 0));
    EXPECT_EQ(Next(), "STATUS=running worker PID " + runs[0].Field("pid") + "; 1 worker started, 0 short runs in a row");
}

INSTANTIATE_TEST_SUITE_P(Socket, ServiceManagerTest, ::testing::ValuesIn(kNotifySockets), CaseName());

}  // namespace
}  // namespace harness
