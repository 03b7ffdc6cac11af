/*
 * Supports the tests of a supervisor and its worker: it reads process state from /proc, sets up
 * lock holders and dead process ids, checks log lines and exit statuses, and probes what the host
 * permits. SandboxTest prepares a sandbox before a test and ends leftover processes after it; its
 * start methods launch the supervisor, and the fullest also waits for a worker run. Cases passed
 * to LeaveOut gather in one shared list, which a GoogleTest environment can print in place of
 * running the tests.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

::testing::AssertionResult SignalFound(pid_t pid, int signal)
{
    // A failed lookup must not reach kill: id 0 would signal the test's own process group, and -1
    // every process it may signal.
    if (pid <= 0) return ::testing::AssertionFailure() << "no process was found to signal (id " << pid << ")";
    if (kill(pid, signal) != 0) return ::testing::AssertionFailure() << "kill " << pid << ": " << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ExitedWith(std::optional<int> status, int code)
{
    if (!status) return ::testing::AssertionFailure() << "still running at the deadline";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == code) return ::testing::AssertionSuccess();
    // WEXITSTATUS has a meaning only after a normal exit, so death by a signal is told apart
    // before the last line reads it.
    if (WIFSIGNALED(*status)) return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(*status);
    return ::testing::AssertionFailure() << "exited with " << WEXITSTATUS(*status) << ", not " << code;
}

bool CopyBuiltProgram(const std::string& path)
{
    return WriteFile(path, ReadFile(BuiltProgram("zevuzizu-watchdog")), 0755);
}

std::string BootId()
{
    std::string id = ReadFile("/proc/sys/kernel/random/boot_id");
    // Where the text is empty, find_last_not_of gives npos, and npos + 1 wraps to 0: nothing is
    // erased and the id stays empty.
    id.erase(id.find_last_not_of("\n") + 1);
    return id;
}

// Field 22 of /proc/PID/stat: clock ticks since boot.
std::string StartTime(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces and parentheses, so counting starts two characters
    // past the last ')', at field 3, the state.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
    }
    return field;
}

// Each '#' stands for one or more digits, and the whole text must match: "run # ended" fits "run
// 12 ended" but not "run  ended". A '#' takes every digit in reach, so a digit right after it in
// the pattern can never match.
bool MatchesWithNumbers(const std::string& text, const std::string& pattern)
{
    std::size_t at = 0;
    for (const char expected : pattern) {
        if (expected != '#') {
            if (at >= text.size() || text[at] != expected) return false;
            ++at;
            continue;
        }
        const std::size_t digits = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == digits) return false;
    }
    return at == text.size();
}

// The child is reaped before its id is returned, so the id names not even a zombie, until the
// kernel gives it out again.
pid_t DeadPid()
{
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// The lock belongs to this process and goes when it closes any descriptor of the file, so the
// caller keeps the returned one open for as long as the lock is needed. A conflicting lock gives
// -1 at once, without waiting.
int HoldLock(const char* path, short type)
{
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    if (fd >= 0 && fcntl(fd, F_SETLK, &range) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// An fcntl lock never conflicts with others of its own process, so a child holds this one. It
// writes a byte once it has the lock, then pauses until a signal ends it; the caller has to end
// and reap it. Returns 0 where the lock was not had.
pid_t HoldLockAs(uid_t account, const char* path, short type)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return 0;
    const pid_t holder = fork();
    if (holder == 0) {
        // The group changes first: once the user is no longer root, the process may not change its
        // group.
        if (setresgid(account, account, account) != 0 || setresuid(account, account, account) != 0) _exit(1);
        const int fd = open(path, type == F_RDLCK ? O_RDONLY : O_RDWR);
        struct flock range = {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &range) != 0) _exit(1);
        (void)!write(ready[1], "l", 1);
        for (;;) pause();
    }
    // With this copy of the write end left open, the read below would wait for good on a child
    // that exited without the lock.
    close(ready[1]);
    char c = 0;
    const bool locked = holder > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!locked && holder > 0) waitpid(holder, nullptr, 0);
    return locked ? holder : 0;
}

void ExpectOnlyLog(pid_t supervisor, int priority, const std::string& text)
{
    const auto lines = LogLines();
    // ASSERT_EQ returns from the function on a mismatch, so lines[0] is read only where it exists.
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "no message" : lines[0].raw);
    EXPECT_EQ(lines[0].priority, priority) << lines[0].raw;
    EXPECT_EQ(lines[0].ident, kIdent);
    EXPECT_EQ(lines[0].pid, supervisor);
    EXPECT_EQ(lines[0].text, text);
}

bool SleepsWithNoRequestPending(pid_t pid)
{
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const auto field = [&](const char* name) -> std::optional<unsigned long long> {
        const auto at = status.find(std::string("\n") + name + ":\t");
        if (at == std::string::npos) return std::nullopt;
        // The value begins after the newline, the name, the colon and the tab, and is a
        // hexadecimal mask.
        return std::stoull(status.substr(at + std::strlen(name) + 3), nullptr, 16);
    };
    // Signal n is bit n - 1: SIGHUP (1), SIGINT (2) and SIGTERM (15) give 0x1, 0x2 and 0x4000,
    // together 0x4003.
    constexpr unsigned long long kRequests = 1ULL << (SIGINT - 1) | 1ULL << (SIGHUP - 1) | 1ULL << (SIGTERM - 1);
    const auto blocked = field("SigBlk");
    const auto pending = field("SigPnd");
    const auto shared = field("ShdPnd");
    return status.find("\nState:\tS") != std::string::npos && blocked && pending && shared &&
           ((*blocked | *pending | *shared) & kRequests) == 0;
}

bool WaitForRunEnded(std::size_t number, double seconds)
{
    return WaitUntil(
        [&] {
            const auto runs = WorkerRuns();
            // Runs are numbered from 1; the size is checked first, so the index stays in range.
            return runs.size() >= number && runs[number - 1].ended;
        },
        seconds);
}

namespace {

// Whether a child's `attempt` succeeds.
bool ChildCan(bool (*attempt)())
{
    // A change of user or groups may not be undone, so it is tried in a child and the test process
    // keeps its own.
    const pid_t child = fork();
    if (child == 0) _exit(attempt() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

namespace {

std::vector<std::pair<std::string, std::string>>& LeftOut()
{
    // Built at the first call, so the list is ready even for a caller that runs while other files'
    // static objects are still being set up.
    static std::vector<std::pair<std::string, std::string>> leftOut;
    return leftOut;
}

// Prints what was left out, once every case has been registered, where
// asked to, and ends the run.
class LeftOutListing : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (std::getenv("ZW_LIST_LEFT_OUT") == nullptr) return;
        for (const auto& [name, reason] : LeftOut()) std::printf("%s: %s\n", name.c_str(), reason.c_str());
        // _exit does not flush stdio, so without this a listing sent to a pipe or file could be
        // lost.
        std::fflush(stdout);
        _exit(0);
    }
};

::testing::Environment* const kLeftOutListing = ::testing::AddGlobalTestEnvironment(new LeftOutListing);

}  // namespace

void LeaveOut(const std::string& name, const std::string& reason)
{
    // A suite's cases are asked for once for each of its tests.
    const auto entry = std::make_pair(name, reason);
    if (std::find(LeftOut().begin(), LeftOut().end(), entry) == LeftOut().end()) LeftOut().push_back(entry);
}

bool CanTakeAnotherUser()
{
    return geteuid() == 0 &&
           ChildCan([] { return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0; });
}

bool CanTakeManyGroups()
{
    // Asks for 600 supplementary groups, ids 100000 to 100599; without the privilege to set
    // groups, setgroups refuses and the answer is false.
    return ChildCan([] {
        std::vector<gid_t> groups;
        for (gid_t i = 0; i < 600; ++i) groups.push_back(100000 + i);
        return setgroups(groups.size(), groups.data()) == 0;
    });
}

void SandboxTest::SetUp()
{
    const std::string failure = PrepareSandbox();
    if (!failure.empty()) GTEST_SKIP() << "no private namespace for the sandbox: " << failure;
}

void SandboxTest::TearDown()
{
    // GoogleTest calls TearDown after a failed test too, so a supervisor that it left running does
    // not outlive it.
    KillLeftovers();
}

pid_t SandboxTest::StartSupervisor(LaunchOptions options)
{
    const LaunchResult launched = Launch(options);
    // EXPECT, not ASSERT, since ASSERT cannot be used in a function that returns a value: after a
    // failure the caller still gets an id, which may name no process.
    EXPECT_TRUE(ExitedWith(launched.status, 0)) << launched.stderrText;
    EXPECT_GT(launched.supervisor, 0) << "no supervisor";
    return launched.supervisor;
}

pid_t SandboxTest::StartSupervisor(const std::string& plan)
{
    LaunchOptions options;
    options.plan = plan;
    return StartSupervisor(options);
}

pid_t SandboxTest::StartSupervisorAndWorker(const LaunchOptions& options)
{
    const LaunchResult launched = Launch(options);
    EXPECT_TRUE(ExitedWith(launched.status, 0)) << launched.stderrText;
    // What the log says of a start that goes on degraded, the launcher says
    // too, once each; nothing else.
    std::string degraded;
    for (const auto& line : LogLines()) {
        // Only the supervisor's own messages at kLogErr count, joined in log order with a newline
        // each; with none, the launcher must have printed nothing.
        if (line.priority == kLogErr && line.pid == launched.supervisor) degraded += line.text + "\n";
    }
    EXPECT_EQ(launched.stderrText, degraded);
    const auto runs = WaitForRuns(1);
    if (runs.size() != 1) {
        ADD_FAILURE() << "no worker: " << (LogLines().empty() ? "nothing logged" : LogLines()[0].raw);
        return 0;
    }
    EXPECT_EQ(runs[0].Field("ppid"), std::to_string(launched.supervisor));
    return launched.supervisor;
}

}  // namespace harness
