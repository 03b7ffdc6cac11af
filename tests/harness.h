// The gtest side of the black-box harness: a fixture that gives each test
// a fresh sandbox, and the checks that the tests share.
#pragma once

#include "sandbox.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace harness {

// The messages, as the supervisor logs them.
inline constexpr const char* kGiveUp =
    "Exiting after 6 subsequent failed ZEVUzizu launch attempts (run time < 5 seconds)";
inline constexpr const char* kCrash = "ZEVUzizu SIGSEGV - restarting";
inline constexpr const char* kLaunchFailed = "Failed to launch ZEVUzizu (128 = 128)";

// The pause after a short run is 5 s; a restart "at once" comes well before.
// A paused restart comes no earlier than kPause - kPauseSlack, so "at once"
// may take up to 4 s on a slow and loaded builder and still be told apart.
inline constexpr double kPause = 5.0;
inline constexpr double kPauseSlack = 0.1;  // the worker's last stamp precedes its reaping
inline constexpr double kAtOnce = 4.0;

// Expects exactly the one line `text` from `supervisor`, at `priority`.
void ExpectOnlyLog(pid_t supervisor, int priority, const std::string& text);

// Puts a copy of the built watchdog at `path`, executable by all: the same
// program, where a test needs it inside the sandbox.
bool CopyBuiltProgram(const std::string& path);

// Asked as the tests are registered, before the sandbox is entered:
// whether a process here may take another user (root of the machine, or of
// a namespace that maps that user: any other user takes its own id without
// changing anything), and whether it may take the fake worker's 600 groups
// (root of the machine may; root of a user namespace whose map lacks those
// group ids, a package build's chroot, may not, nor may any other user).
bool CanTakeAnotherUser();
bool CanTakeManyGroups();

// Why a case needs what this machine may not give, for LeaveOut.
inline constexpr const char* kNeedsAnotherUser =
    "no process here may take another user (not root of the machine, or a user namespace that maps one user)";
inline constexpr const char* kNeedsManyGroups = "no process here may take 600 supplementary groups";

// Names a case that is not registered on this machine, with why: a run
// with ZW_LIST_LEFT_OUT set prints each, one "NAME: REASON" a line, and
// ends before any test runs; the test command lists them in its last lines.
void LeaveOut(const std::string& name, const std::string& reason);

// The id of a process that has ended and been reaped.
pid_t DeadPid();

// This boot's id, and when process `pid` began (field 22 of its stat, in
// clock ticks since boot), as the records of a worker and of the state name
// them.
std::string BootId();
std::string StartTime(pid_t pid);

// Whether `text` is `pattern`, where each '#' of the pattern stands for a
// run of one or more digits: a line whose process ids and durations vary.
bool MatchesWithNumbers(const std::string& text, const std::string& pattern);

// Opens `path`, creating it, and takes an fcntl lock of `type` (F_RDLCK,
// F_WRLCK) on it, as a launcher or a supervisor does. Returns the
// descriptor that holds it, or -1.
int HoldLock(const char* path, short type);

// A process of `account` that holds an fcntl lock of `type` on `path`, an
// existing file, until it is killed. Returns it once it holds the lock, or
// 0 where it could not take it.
pid_t HoldLockAs(uid_t account, const char* path, short type);

// Waits until run `number` (from 1) has recorded its end.
bool WaitForRunEnded(std::size_t number, double seconds = kWait);

// Whether `pid` sleeps with SIGINT, SIGHUP and SIGTERM neither blocked nor
// pending. A supervisor found so is in its wait or its pause and has
// handled every request sent to it before; a worker found so has nothing
// on its way to it.
bool SleepsWithNoRequestPending(pid_t pid);

// Sends `signal` to process `pid`, which the caller has found: an id that
// names no process of the test's (0 or below, which kill(2) takes for a
// process group, the test run's own among them) fails the test instead,
// and nothing is sent.
::testing::AssertionResult SignalFound(pid_t pid, int signal);

// Expects a wait status of a normal exit with `code`.
::testing::AssertionResult ExitedWith(std::optional<int> status, int code);

// Names each case of a parameterised test after the `name` of its parameter.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& tested) const
    {
        return tested.param.name;
    }
};

// Skips the test, saying why at once, where a launch cannot be the first
// process of a PID namespace of its own (a container-like root).
#define ZW_REQUIRE_PID_NAMESPACE()                                   \
    if (const std::string why = NoPidNamespace(); !why.empty()) \
    GTEST_SKIP() << why

// The fixture: one sandbox per test, skipped with a reason where no
// namespace can be made.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Launches with `plan` and returns the supervisor's id; the supervisor
    // may not have written its PID file yet.
    pid_t StartSupervisor(LaunchOptions options);
    pid_t StartSupervisor(const std::string& plan);

    // Launches, expects the launcher to return 0 with nothing on standard
    // error but what the log says of a degraded start, and waits for the
    // first worker, whose parent must be the supervisor. Returns the
    // supervisor, or 0 when there is none.
    pid_t StartSupervisorAndWorker(const LaunchOptions& options = {});
};

}  // namespace harness
