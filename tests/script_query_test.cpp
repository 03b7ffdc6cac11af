// What the scripts ask: which processes are this installation's
// supervisors, and which worker the files in /run record while it runs. The
// helper that the init script, the unit's stop step and the prerm call
// answers with the program's own judgement; the postrm, which runs once the
// package's files are gone, keeps a copy in shell. Both are asked the same
// cases here, and must give the same answer.
#include "harness.h"

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {
namespace {

constexpr const char* kInstalled = "/opt/velmorand/bin/zevuzizu-watchdog";

// The answer, one id a line, as the helper gives it.
std::string AskHelper(const std::string& question)
{
    LaunchOptions options;
    options.program = BuiltProgram("zevuzizu-watchdog-query");
    options.args = {question};
    const LaunchResult asked = Launch(options);
    EXPECT_TRUE(ExitedWith(asked.status, 0)) << asked.stderrText;
    return asked.stdoutText;
}

// The answer of the maintainer scripts' shell copy, under their set -e.
std::string AskShell(const std::string& function)
{
    const std::string source = ZW_SOURCE_DIR;
    LaunchOptions options;
    options.program = "/bin/sh";
    options.args = {"-ec", ". " + source + "/dist/worker_state.sh; . " + source + "/debian/supervisors.sh; " + function};
    const LaunchResult asked = Launch(options);
    EXPECT_TRUE(ExitedWith(asked.status, 0)) << asked.stderrText;
    return asked.stdoutText;
}

std::string Line(pid_t pid)
{
    return std::to_string(pid) + "\n";
}

// A record as the supervisor lays it out: boot, process, start time, padded.
std::string Record(const std::string& boot, pid_t pid, const std::string& start)
{
    std::string record = boot + " " + std::to_string(pid) + " " + start;
    record.resize(80, ' ');
    return record;
}

class ScriptQueryTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(CopyBuiltProgram(kInstalled));
    }

    // Both answers to `question` (helper) and `function` (shell).
    void ExpectAnswer(const std::string& question, const std::string& function, const std::string& expected)
    {
        EXPECT_EQ(AskHelper(question), expected) << "the helper's " << question;
        EXPECT_EQ(AskShell(function), expected) << "the shell's " << function;
    }

    pid_t StartInstalled(LaunchOptions options = {})
    {
        options.program = kInstalled;
        const LaunchResult launched = Launch(options);
        EXPECT_TRUE(ExitedWith(launched.status, 0)) << launched.stderrText;
        return WaitForPidFile() == launched.supervisor ? launched.supervisor : 0;
    }
};

// Root's own supervisor counts, also once an upgrade has replaced its file;
// a process that another program runs, or another account's copy of this
// one, does not, whatever the PID file says.
TEST_F(ScriptQueryTest, SupervisorsAreRootsOwnThatRunThisProgram)
{
    EXPECT_EQ(AskHelper("supervisors"), "");
    EXPECT_EQ(AskShell("supervisors"), "");

    const pid_t supervisor = StartInstalled();
    ASSERT_GT(supervisor, 0);
    ExpectAnswer("supervisors", "supervisors", Line(supervisor));

    const std::string next = std::string(kInstalled) + ".new";
    ASSERT_TRUE(WriteFile(next, ReadFile(BuiltProgram("zevuzizu-watchdog")), 0755));
    ASSERT_EQ(rename(next.c_str(), kInstalled), 0);
    ExpectAnswer("supervisors", "supervisors", Line(supervisor));

    kill(supervisor, SIGTERM);
    ASSERT_TRUE(ExitedWith(WaitExit(supervisor), 0));
    const pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    ASSERT_TRUE(WriteFile(kPidFile, std::to_string(other), 0644));
    ExpectAnswer("supervisors", "supervisors", "");
    kill(other, SIGKILL);
    WaitExit(other);
}

// The PID file names no supervisor, in any of the forms that a scan of
// its number reads (white space before it, a sign, leading zeros, a
// newline after it): the queue's account can write any id there. Only a
// lock makes one: a process of the program that holds none (a launcher
// held before its fork, which has let go of the locks it judged by) is
// none, whatever the PID file says; the supervisor is one, by its lock,
// whatever the PID file says.
struct PidFileForm {
    const char* name;
    const char* before;
    const char* after;
};

const PidFileForm kPidFileForms[] = {
    {"Plain", "", ""},          {"SpaceBefore", " ", ""},   {"TabBefore", "\t", ""},
    {"PlusSign", "+", ""},      {"LeadingZero", "0", ""},   {"NewlineAfter", "", "\n"},
};

void PrintTo(const PidFileForm& tested, std::ostream* out)
{
    *out << tested.name;
}

class PidFileFormTest : public ScriptQueryTest, public ::testing::WithParamInterface<PidFileForm> {
protected:
    static void Name(pid_t pid)
    {
        ASSERT_TRUE(WriteFile(kPidFile, GetParam().before + std::to_string(pid) + GetParam().after, 0644));
    }
};

TEST_P(PidFileFormTest, NamesNoSupervisorOnlyALockDoes)
{
    // The installed program is the built one itself, which the harness
    // holds at its start.
    ASSERT_EQ(mount(BuiltProgram("zevuzizu-watchdog").c_str(), kInstalled, nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    LaunchOptions held;
    held.program = kInstalled;
    held.holdLaunch = true;
    const Spawned launcher = Spawn(held);
    ASSERT_TRUE(AwaitHeldLaunch()) << ReadFile(launcher.stderrPath);
    Name(launcher.launcher);
    ExpectAnswer("supervisors", "supervisors", "");

    kill(launcher.launcher, SIGKILL);
    ASSERT_TRUE(WaitExit(launcher.launcher).has_value());
    const pid_t supervisor = StartInstalled();
    ASSERT_GT(supervisor, 0);
    Name(getpid());
    ExpectAnswer("supervisors", "supervisors", Line(supervisor));
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

INSTANTIATE_TEST_SUITE_P(PidFile, PidFileFormTest, ::testing::ValuesIn(kPidFileForms), CaseName());

// The kernel's lock table is read a page at a time, and lines that others'
// locks let go of before the reader's place shift the rest up: on a busy
// host a line can pass a reading unseen. Here the helper's first reading
// misses the supervisor on purpose: it reads a copy of the table without
// the supervisor's lines, mounted over the table until the helper has
// closed it. The helper still names the supervisor: a reading that finds
// none is trusted only once the next agrees with it, and the next, of the
// table itself, does not.
class LockTableMissTest : public ScriptQueryTest {
protected:
    static bool NamesHolder(const std::string& line, pid_t pid)
    {
        std::istringstream words(line);
        std::string word;
        for (int i = 0; i < 5 && words >> word;) {
            if (word != "->") ++i;
        }
        return word == std::to_string(pid);
    }

    // Whether descriptor `fd` of `process` is open on the table.
    static bool IsTable(pid_t process, int fd)
    {
        char link[64] = {};
        const std::string path = "/proc/" + std::to_string(process) + "/fd/" + std::to_string(fd);
        return readlink(path.c_str(), link, sizeof link - 1) > 0 && std::string(link) == "/proc/locks";
    }
};

TEST_F(LockTableMissTest, AReadingThatMissesTheSupervisorIsReadAgain)
{
    const pid_t supervisor = StartInstalled();
    ASSERT_GT(supervisor, 0);
    std::string missed;
    bool named = false;
    std::istringstream table(ReadFile("/proc/locks"));
    for (std::string line; std::getline(table, line);) {
        if (NamesHolder(line, supervisor)) {
            named = true;
        } else {
            missed += line + "\n";
        }
    }
    ASSERT_TRUE(named) << "the lock table does not name the supervisor";
    ASSERT_TRUE(WriteFile("/opt/missed-locks", missed, 0644));
    ASSERT_EQ(mount("/opt/missed-locks", "/proc/locks", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

    int pipeOut[2];
    ASSERT_EQ(pipe2(pipeOut, O_CLOEXEC), 0);
    const pid_t helper = fork();
    if (helper == 0) {
        dup2(pipeOut[1], 1);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        const std::string program = BuiltProgram("zevuzizu-watchdog-query");
        execl(program.c_str(), program.c_str(), "supervisors", nullptr);
        _exit(127);
    }
    close(pipeOut[1]);
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    ptrace(PTRACE_SETOPTIONS, helper, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    // Each reading ends as the helper closes the table; once the first has
    // ended, the table itself is in place again. The helper is let go at
    // the end of the second, before it exits: a sanitized build checks for
    // leaks at its exit, which it cannot do while traced.
    int readings = 0;
    bool closingTable = false;
    bool restored = false;
    for (;;) {
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, helper, nullptr, nullptr), 0);
        ASSERT_EQ(waitpid(helper, &status, 0), helper);
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!(WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80))) continue;
        __ptrace_syscall_info info = {};
        ptrace(PTRACE_GET_SYSCALL_INFO, helper, sizeof info, &info);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            closingTable = info.entry.nr == SYS_close && IsTable(helper, static_cast<int>(info.entry.args[0]));
            readings += closingTable ? 1 : 0;
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && closingTable && !restored) {
            EXPECT_EQ(umount2("/proc/locks", 0), 0) << std::strerror(errno);
            restored = true;
        }
        if (readings == 2) {
            ASSERT_EQ(ptrace(PTRACE_DETACH, helper, nullptr, nullptr), 0) << std::strerror(errno);
            ASSERT_EQ(waitpid(helper, &status, 0), helper);
            break;
        }
    }
    if (!restored) umount2("/proc/locks", 0);
    std::string answer;
    char text[256];
    for (ssize_t got; (got = read(pipeOut[0], text, sizeof text)) > 0;) answer.append(text, static_cast<std::size_t>(got));
    close(pipeOut[0]);
    EXPECT_TRUE(ExitedWith(status, 0));
    EXPECT_GE(readings, 2) << "the reading that missed the supervisor was not followed by another";
    EXPECT_EQ(answer, Line(supervisor)) << "a reading that missed it was trusted";
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

// Where a process here may take another user only.
struct AccountCase {
    const char* name;
};

std::vector<AccountCase> AccountCasesHere()
{
    if (!CanTakeAnotherUser()) {
        LeaveOut("Account/AnotherAccountTest/QueueOwnersCopyNamedInThePidFile", kNeedsAnotherUser);
        return {};
    }
    return {{"QueueOwnersCopyNamedInThePidFile"}};
}

class AnotherAccountTest : public ScriptQueryTest, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(AnotherAccountTest, ItsCopyIsNoSupervisor)
{
    // The account that owns the queue runs the program where /run gives it
    // a lock of its own: its supervisor holds that lock and names itself in
    // the PID file.
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(chown("/opt/velmorand/queue", kOther, kOther), 0);
    ASSERT_EQ(chmod("/run", 01777), 0);
    LaunchOptions account;
    account.uid = kOther;
    const pid_t theirs = StartInstalled(account);
    ASSERT_GT(theirs, 0);

    ExpectAnswer("supervisors", "supervisors", "");
    kill(theirs, SIGTERM);
    WaitExit(theirs);
}

INSTANTIATE_TEST_SUITE_P(Account, AnotherAccountTest, ::testing::ValuesIn(AccountCasesHere()), CaseName());

// The purge deletes what the last supervisor left (its PID file and state)
// once no lock that counts is held: a lock of the queue's account, on a
// file of its own in place of the lock file beside the PID file, does not
// count, and that file is its own, left in place.
TEST_P(AnotherAccountTest, ItsLockKeepsNoFileOfRoots)
{
    constexpr uid_t kOther = 65534;
    ASSERT_TRUE(WriteFile(kPidFile, "4242", 0644));
    ASSERT_TRUE(WriteFile("/run/zevuzizu-watchdog.state", std::string(159, ' ') + "\n", 0644));
    unlink(kQueueLockFile);
    ASSERT_TRUE(WriteFile(kQueueLockFile, "", 0644));
    ASSERT_EQ(chown(kQueueLockFile, kOther, kOther), 0);
    const pid_t holder = HoldLockAs(kOther, kQueueLockFile, F_RDLCK);
    ASSERT_GT(holder, 0) << "the account could not lock its file";

    EXPECT_EQ(AskShell("delete_unheld"), "");
    EXPECT_FALSE(Exists(kPidFile)) << "the account's lock kept root's PID file";
    EXPECT_FALSE(Exists("/run/zevuzizu-watchdog.state"));
    EXPECT_TRUE(Exists(kQueueLockFile)) << "the account's own file was deleted";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AnotherAccountTest);

struct RecordCase {
    const char* name;
    const char* plan;  // the worker's
    bool needsGroups;
    // What becomes of the records and the worker once its supervisor is
    // killed, and whether the worker is then still recorded.
    enum Change { kNone, kFirstCopyNamesAnother, kAnotherBoot, kWorkerEnded } change;
    bool recorded;
};

const RecordCase kRecords[] = {
    {"WorkerOfAKilledSupervisor", "int=count,hold", false, RecordCase::kNone, true},
    {"MainThreadEndedWithALongGroupsLine", "groups=600,int=count,leaderexits=30000;hold", true, RecordCase::kNone,
     true},
    {"FirstCopyNamesAnotherProcess", "int=count,hold", false, RecordCase::kFirstCopyNamesAnother, true},
    {"RecordedInAnotherBoot", "int=count,hold", false, RecordCase::kAnotherBoot, false},
    {"WorkerEnded", "int=count,hold", false, RecordCase::kWorkerEnded, false},
};

void PrintTo(const RecordCase& tested, std::ostream* out)
{
    *out << tested.name;
}

std::vector<RecordCase> RecordCases()
{
    std::vector<RecordCase> cases;
    for (const RecordCase& tested : kRecords) {
        if (!tested.needsGroups || CanTakeManyGroups()) {
            cases.push_back(tested);
        } else {
            LeaveOut(std::string("Record/RecordedWorkerTest/") + tested.name, kNeedsManyGroups);
        }
    }
    return cases;
}

class RecordedWorkerTest : public ScriptQueryTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordedWorkerTest, IsTheOneThatStillRuns)
{
    LaunchOptions options;
    options.plan = GetParam().plan;
    const pid_t supervisor = StartInstalled(options);
    ASSERT_GT(supervisor, 0);
    const auto runs = WaitForRuns(1);
    ASSERT_EQ(runs.size(), 1U);
    const pid_t worker = std::stoi(runs[0].Field("pid"));
    if (std::string(GetParam().plan).find("leaderexits") != std::string::npos) {
        // Its leader a zombie, with the long status of its groups.
        const std::string stat = "/proc/" + std::to_string(worker) + "/stat";
        ASSERT_TRUE(WaitUntil([&] {
            const std::string text = ReadFile(stat);
            return text.size() > text.rfind(')') + 2 && text[text.rfind(')') + 2] == 'Z';
        })) << "the worker's main thread did not end";
        EXPECT_GT(ReadFile("/proc/" + std::to_string(worker) + "/status").size(), 4096U);
    }
    kill(supervisor, SIGKILL);
    ASSERT_TRUE(WaitExit(supervisor).has_value());

    switch (GetParam().change) {
    case RecordCase::kNone:
        break;
    case RecordCase::kFirstCopyNamesAnother:
        // A process with that id that began at another moment.
        ASSERT_TRUE(WriteFile(kLockFile, Record(BootId(), getpid(), "1"), 0600));
        break;
    case RecordCase::kAnotherBoot:
        for (const char* file : {kLockFile, kRecordFile}) {
            ASSERT_TRUE(WriteFile(file, Record("00000000-0000-0000-0000-000000000000", worker, StartTime(worker)), 0600));
        }
        break;
    case RecordCase::kWorkerEnded:
        kill(worker, SIGKILL);
        ASSERT_TRUE(WaitExit(worker).has_value());
        break;
    }
    ExpectAnswer("recorded-worker", "recorded_worker", GetParam().recorded ? Line(worker) : "");
}

INSTANTIATE_TEST_SUITE_P(Record, RecordedWorkerTest, ::testing::ValuesIn(RecordCases()), CaseName());

}  // namespace
}  // namespace harness
