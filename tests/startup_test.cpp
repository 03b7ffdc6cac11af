// The launcher's single-instance check and the supervisor's start-up.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {
namespace {

class StartupTest : public SandboxTest {};

std::string Cwd()
{
    char path[4096];
    return getcwd(path, sizeof path) != nullptr ? path : "";
}

TEST_F(StartupTest, LauncherReturnsAtOnceAndSupervisorRunsTheWorkerWithWhatItInherited)
{
    const int inherited = open("/opt/inherited", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(inherited, 0);
    LaunchOptions options;
    options.args = {"--stop", "-d", "extra"};  // ignored
    options.env = {"WORKER_MARKER=marker-4711"};
    options.inheritFd = inherited;
    const LaunchResult launched = Launch(options);
    close(inherited);

    ASSERT_TRUE(ExitedWith(launched.status, 0));
    EXPECT_EQ(launched.stderrText, "");
    const auto runs = WaitForRuns(1);
    ASSERT_GE(runs.size(), 1u);
    const WorkerRun& run = runs[0];
    const pid_t supervisor = WaitForPidFile();

    // The PID file names the supervisor: not the launcher, not the worker.
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(supervisor)) << "decimal, no newline";
    EXPECT_NE(supervisor, launched.launcher);
    EXPECT_EQ(run.Field("ppid"), std::to_string(supervisor));
    EXPECT_NE(run.Field("pid"), std::to_string(supervisor));
    EXPECT_TRUE(Alive(supervisor));

    EXPECT_EQ(run.Field("argc"), "2");
    EXPECT_EQ(run.Field("argv0"), kWorkerPath);
    EXPECT_EQ(run.Field("argv1"), "--zevuzizu");
    EXPECT_EQ(run.Field("marker"), "marker-4711");
    EXPECT_EQ(run.Field("cwd"), Cwd());
    EXPECT_EQ(run.Field("pgid"), std::to_string(getpgrp())) << "the launcher's process group is kept";
    // Only what the launcher was given: the standard streams and one file.
    EXPECT_EQ(run.Field("fds"), "0 1 2 " + std::to_string(inherited));
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(StartupTest, LauncherWhoseForkFailsReportsItAndFails)
{
    LaunchOptions options;
    options.failFork = true;
    const LaunchResult launched = Launch(options);

    EXPECT_TRUE(ExitedWith(launched.status, 1));
    EXPECT_EQ(launched.stderrText,
              std::string("Cannot start ZEVUzizu supervisor: fork: ") + std::strerror(EAGAIN) + "\n");
    EXPECT_TRUE(Children().empty());
    EXPECT_FALSE(Exists(kPidFile));
}

// The launcher returns once its supervisor is ready: at that instant the
// PID file names the supervisor, as a service manager reads it then.
TEST_F(StartupTest, PidFileNamesTheSupervisorWhenTheLauncherReturns)
{
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto before = Children();
        const Spawned spawned = Spawn({});
        int status = 0;
        ASSERT_EQ(waitpid(spawned.launcher, &status, 0), spawned.launcher);
        const std::string content = ReadFile(kPidFile);

        ASSERT_TRUE(ExitedWith(status, 0)) << ReadFile(spawned.stderrPath);
        pid_t supervisor = 0;
        for (const pid_t child : Children()) {
            if (std::find(before.begin(), before.end(), child) == before.end()) supervisor = child;
        }
        ASSERT_GT(supervisor, 0);
        EXPECT_EQ(content, std::to_string(supervisor));
        kill(supervisor, SIGTERM);
        ASSERT_TRUE(ExitedWith(WaitExit(supervisor), 0));
    }
}

TEST_F(StartupTest, LauncherWhoseSupervisorDiesBeforeItIsReadySaysSo)
{
    LaunchOptions options;
    options.killAtSyscall = SYS_socket;  // the supervisor's connection to the logger, its first socket
    const LaunchResult launched = Launch(options);

    EXPECT_TRUE(ExitedWith(launched.status, 1));
    const std::string text = launched.stderrText;
    const std::string ending =
        ") ended before it was ready: killed by signal " + std::to_string(SIGSYS) + " (" + strsignal(SIGSYS) + ")\n";
    EXPECT_EQ(text.rfind("ZEVUzizu supervisor (PID ", 0), 0u) << text;
    EXPECT_TRUE(text.size() > ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0)
        << text;
    EXPECT_TRUE(WorkerRuns().empty());
    EXPECT_FALSE(Exists(kPidFile));
}

// What the launcher makes of the PID file it finds while no supervisor
// holds the single-instance lock.
enum class Verdict {
    StartOverwrite, // left in place for the supervisor to overwrite
    StartStale,     // deleted as stale, then written anew
};

struct PidFileCase {
    const char* name;
    std::function<std::string()> content;
    Verdict verdict;
};

void PrintTo(const PidFileCase& tested, std::ostream* out)
{
    *out << tested.name;
}

std::string Self()
{
    return std::to_string(getpid());
}

// A live id that holds no lock, whatever process it names, is stale as
// much as a dead one: the syntax decides only whether the file names an id.
const PidFileCase kPidFileCases[] = {
    {"LiveId", [] { return Self(); }, Verdict::StartStale},
    {"LiveIdWithWhiteSpaceAround", [] { return " \t\n" + Self() + "\n"; }, Verdict::StartStale},
    {"LiveIdWithPlusSignAndTrailingText", [] { return "+" + Self() + "abc"; }, Verdict::StartStale},
    {"Empty", [] { return std::string(); }, Verdict::StartOverwrite},
    {"Text", [] { return std::string("running\n"); }, Verdict::StartOverwrite},
    {"SignOnly", [] { return std::string("-\n"); }, Verdict::StartOverwrite},
    {"Zero", [] { return std::string("0\n"); }, Verdict::StartStale},
    {"MinusOne", [] { return std::string("-1"); }, Verdict::StartStale},
    {"NegatedLiveProcessGroup", [] { return "-" + std::to_string(getpgrp()); }, Verdict::StartStale},
    // Read into an int, this would wrap round to the test's own id.
    {"LiveIdPlusTwoToThe32", [] { return std::to_string((1LL << 32) + getpid()); }, Verdict::StartStale},
    {"FarBeyondAnyId", [] { return std::string("99999999999999999999999999"); }, Verdict::StartStale},
    {"DeadId", [] { return std::to_string(DeadPid()); }, Verdict::StartStale},
};

class PidFileContentTest : public SandboxTest, public ::testing::WithParamInterface<PidFileCase> {};

TEST_P(PidFileContentTest, DecidesWhetherAnInstanceRuns)
{
    const std::string content = GetParam().content();
    WriteFile(kPidFile, content);
    const ino_t before = Inode(kPidFile);

    const LaunchResult launched = Launch({});

    ASSERT_TRUE(ExitedWith(launched.status, 0)) << launched.stderrText;
    EXPECT_EQ(launched.stderrText, "");
    ASSERT_EQ(WaitForRuns(1).size(), 1u);
    const pid_t supervisor = WaitForPidFile();
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(supervisor));
    if (GetParam().verdict == Verdict::StartOverwrite) {
        EXPECT_EQ(Inode(kPidFile), before) << "the file is left for the supervisor to overwrite";
    } else {
        EXPECT_NE(Inode(kPidFile), before) << "a stale file is deleted";
    }
}

INSTANTIATE_TEST_SUITE_P(Contents, PidFileContentTest, ::testing::ValuesIn(kPidFileCases), CaseName());

// A live process that the launcher, run as `uid`, may not signal.
pid_t ForeignLivePid(uid_t launcherUid)
{
    if (launcherUid != static_cast<uid_t>(-1)) return getpid();  // root, seen by an unprivileged launcher
    for (pid_t pid = 1; pid < 4096; ++pid) {
        if (kill(pid, 0) != 0 && errno == EPERM) return pid;
    }
    return 0;
}

TEST_F(StartupTest, PidFileNamingAnotherUsersProcessIsStale)
{
    LaunchOptions options;
    if (MachineRoot()) {
        // Root may signal anything: run the launcher as an ordinary user.
        options.uid = 65534;
        chmod("/opt/velmorand/queue", 0777);
        // Its own /run, as a lock of root's there would stop it.
        ASSERT_EQ(chown("/run", 65534, 65534), 0);
        WriteFile("/opt/zevuzizu-watchdog", "", 0755);
        ASSERT_EQ(mount(BuiltProgram("zevuzizu-watchdog").c_str(), "/opt/zevuzizu-watchdog", nullptr, MS_BIND, nullptr),
                  0)
            << std::strerror(errno);
        options.program = "/opt/zevuzizu-watchdog";
    }
    const pid_t foreign = ForeignLivePid(options.uid);
    if (foreign == 0) GTEST_SKIP() << "no live process of another user to name";
    WriteFile(kPidFile, std::to_string(foreign), 0666);
    const ino_t before = Inode(kPidFile);

    const LaunchResult launched = Launch(options);

    ASSERT_TRUE(ExitedWith(launched.status, 0)) << launched.stderrText;
    EXPECT_EQ(launched.stderrText, "");
    ASSERT_EQ(WaitForRuns(1).size(), 1u);
    const pid_t supervisor = WaitForPidFile();
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(supervisor));
    EXPECT_NE(Inode(kPidFile), before);
}

// After a power loss the PID file stays behind, and its id often belongs
// to some other process by then. No supervisor holds the lock: the file is
// stale, and the process that it names is left alone, not even probed.
struct LiveStrangerCase {
    const char* name;
    bool init;  // the PID file names process 1, not a process of the test's
};

void PrintTo(const LiveStrangerCase& tested, std::ostream* out)
{
    *out << tested.name;
}

const LiveStrangerCase kLiveStrangers[] = {{"UnrelatedProcess", false}, {"Init", true}};

class LiveStrangerTest : public StartupTest, public ::testing::WithParamInterface<LiveStrangerCase> {};

// A signal sent to a process that blocks every signal stays pending.
std::string PendingSignals(pid_t pid)
{
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    std::string pending;
    for (const char* field : {"SigPnd:", "ShdPnd:"}) {
        const auto at = status.find(field);
        if (at != std::string::npos) pending += status.substr(at, status.find('\n', at) - at) + " ";
    }
    return pending;
}

TEST_P(LiveStrangerTest, APidFileNamingItIsStaleAndItIsLeftAlone)
{
    pid_t named = 1;
    if (!GetParam().init) {
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        named = fork();
        if (named == 0) {
            sigset_t all;
            sigfillset(&all);
            sigprocmask(SIG_BLOCK, &all, nullptr);
            (void)!write(ready[1], "x", 1);
            for (;;) pause();
        }
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
    }
    WriteFile(kPidFile, std::to_string(named) + "\n");

    const pid_t supervisor = StartSupervisorAndWorker();

    ASSERT_GT(supervisor, 0);
    EXPECT_EQ(WaitForPidFile(), supervisor);
    if (!GetParam().init) {
        EXPECT_TRUE(Alive(named));
        EXPECT_EQ(PendingSignals(named), "SigPnd:\t0000000000000000 ShdPnd:\t0000000000000000 ")
            << "a signal was sent to the process that the stale file named";
    }
}

INSTANTIATE_TEST_SUITE_P(Named, LiveStrangerTest, ::testing::ValuesIn(kLiveStrangers), CaseName());

// Which live process that runs this very program counts as running where
// no supervisor holds the lock: a supervisor of an earlier build, still
// running through an upgrade on the file that the upgrade replaced, proves
// itself by the lock that such a supervisor holds (flock's, beside the PID
// file). A process without it (a launcher stopped on the way), and any
// process of another account, counts as nothing, and is left alone.
struct EarlierBuildCase {
    const char* name;
    bool holdsItsLock;
    bool otherAccount;
    bool countsAsRunning;
};

void PrintTo(const EarlierBuildCase& tested, std::ostream* out)
{
    *out << tested.name;
}

const EarlierBuildCase kEarlierBuilds[] = {
    {"EarlierBuildThatHoldsItsLock", true, false, true},
    {"SameProgramWithoutTheLock", false, false, false},
    {"AnotherAccountsCopyThatHoldsTheLock", true, true, false},
    {"AnotherAccountsStoppedLauncher", false, true, false},
};

class EarlierBuildTest : public StartupTest, public ::testing::WithParamInterface<EarlierBuildCase> {};

TEST_P(EarlierBuildTest, CountsAsRunningOnlyWithItsLockAndUnderThisAccount)
{
    constexpr uid_t kOther = 65534;
    if (GetParam().otherAccount && !MachineRoot()) {
        std::printf("one user id in this sandbox: no process of another account can be made\n");
        return;
    }
    const std::string installed = "/opt/velmorand/bin/zevuzizu-watchdog";
    ASSERT_TRUE(CopyBuiltProgram(installed));
    ASSERT_TRUE(WriteFile(kQueueLockFile, "", 0600));
    if (GetParam().otherAccount) {
        // That account owns the queue, as after a chown -R.
        for (const char* path : {"/opt/velmorand/queue", kQueueLockFile}) ASSERT_EQ(chown(path, kOther, kOther), 0);
    }
    // Stopped by the tracer at its exec, before it does anything at all.
    const pid_t earlier = fork();
    if (earlier == 0) {
        if (GetParam().otherAccount && (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0)) {
            _exit(3);
        }
        if (GetParam().holdsItsLock) {
            const int lock = open(kQueueLockFile, O_RDWR);
            if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) _exit(4);
        }
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(1);
        execl(installed.c_str(), installed.c_str(), nullptr);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(earlier, &status, 0), earlier);
    if (!WIFSTOPPED(status)) GTEST_SKIP() << "ptrace is refused here (see kernel.yama.ptrace_scope), status " << status;
    // The upgrade replaces the file under it.
    ASSERT_EQ(unlink(installed.c_str()), 0);
    ASSERT_TRUE(CopyBuiltProgram(installed));
    WriteFile(kPidFile, std::to_string(earlier));
    const ino_t before = Inode(kPidFile);

    LaunchOptions options;
    options.program = installed;
    const LaunchResult launched = Launch(options);

    if (GetParam().countsAsRunning) {
        EXPECT_TRUE(ExitedWith(launched.status, 1));
        EXPECT_EQ(launched.stderrText, "ZEVUzizu already running (PID " + std::to_string(earlier) + ")\n");
        EXPECT_EQ(launched.supervisor, 0) << "nothing is started";
        EXPECT_EQ(Inode(kPidFile), before);
        EXPECT_TRUE(WorkerRuns().empty());
    } else {
        EXPECT_TRUE(ExitedWith(launched.status, 0)) << launched.stderrText;
        EXPECT_EQ(launched.stderrText, "");
        ASSERT_EQ(WaitForRuns(1).size(), 1u);
        EXPECT_EQ(WaitForPidFile(), launched.supervisor);
        EXPECT_TRUE(Alive(earlier));
        EXPECT_EQ(PendingSignals(earlier), "SigPnd:\t0000000000000000 ShdPnd:\t0000000000000000 ")
            << "a signal was sent to the process that the stale file named";
    }
    kill(earlier, SIGKILL);
    waitpid(earlier, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Processes, EarlierBuildTest, ::testing::ValuesIn(kEarlierBuilds), CaseName());

char ProcessState(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 ? stat[close + 2] : '?';
}

// Launches, and returns once the supervisor is forked, kept from being
// ready by a read lock (as a launcher that consults the lock holds one)
// until *pConsulting is closed. The launcher leads a group of its own, as a
// shell's job does: a stopped process in a group that the test runner's
// own may leave orphaned would be sent SIGHUP by the kernel.
::testing::AssertionResult LaunchHeldBeforeReady(int* pConsulting, Spawned* pSpawned, pid_t* pSupervisor)
{
    *pConsulting = HoldLock(kLockFile, F_RDLCK);
    if (*pConsulting < 0) return ::testing::AssertionFailure() << "no read lock: " << std::strerror(errno);
    LaunchOptions options;
    options.ownGroup = true;
    *pSpawned = Spawn(options);
    const std::string children = "/proc/" + std::to_string(pSpawned->launcher) + "/task/" +
                                 std::to_string(pSpawned->launcher) + "/children";
    if (!WaitUntil([&] { return !ReadFile(children).empty(); }, 10)) {
        return ::testing::AssertionFailure() << "no supervisor was forked";
    }
    *pSupervisor = std::stoi(ReadFile(children));
    return ::testing::AssertionSuccess();
}

// Ten seconds of waiting, not of time spent stopped: a launcher that was
// stopped (Ctrl-Z, a frozen cgroup) for longer still takes the report that
// waits for it.
TEST_F(StartupTest, ALauncherStoppedWhileItWaitsTakesTheReportThatWaitsForIt)
{
    int consulting = -1;
    Spawned spawned;
    pid_t supervisor = 0;
    ASSERT_TRUE(LaunchHeldBeforeReady(&consulting, &spawned, &supervisor));
    kill(spawned.launcher, SIGSTOP);
    ASSERT_TRUE(WaitUntil([&] { return ProcessState(spawned.launcher) == 'T'; }, 10));
    close(consulting);
    ASSERT_EQ(WaitForRuns(1).size(), 1u);

    std::this_thread::sleep_for(std::chrono::seconds(11));
    kill(spawned.launcher, SIGCONT);

    EXPECT_TRUE(ExitedWith(WaitExit(spawned.launcher), 0)) << ReadFile(spawned.stderrPath);
    EXPECT_EQ(ReadFile(spawned.stderrPath), "");
}

// A launcher and its supervisor stopped together before the supervisor is
// ready, as Ctrl-Z stops a shell's job, for longer than the launcher's
// wait: continued, the start goes on and succeeds.
TEST_F(StartupTest, ALauncherStoppedTogetherWithItsSupervisorStillStarts)
{
    int consulting = -1;
    Spawned spawned;
    pid_t supervisor = 0;
    ASSERT_TRUE(LaunchHeldBeforeReady(&consulting, &spawned, &supervisor));
    ASSERT_TRUE(WaitUntil([&] { return getpgid(spawned.launcher) == spawned.launcher; }, 10));
    kill(-spawned.launcher, SIGSTOP);
    ASSERT_TRUE(WaitUntil([&] { return ProcessState(spawned.launcher) == 'T' && ProcessState(supervisor) == 'T'; }, 10));
    close(consulting);

    std::this_thread::sleep_for(std::chrono::seconds(11));
    EXPECT_TRUE(WorkerRuns().empty()) << "the supervisor ran while stopped";
    kill(-spawned.launcher, SIGCONT);

    EXPECT_TRUE(ExitedWith(WaitExit(spawned.launcher), 0)) << ReadFile(spawned.stderrPath);
    EXPECT_EQ(ReadFile(spawned.stderrPath), "");
    ASSERT_EQ(WaitForRuns(1).size(), 1u);
    EXPECT_EQ(WaitForPidFile(), supervisor);
}

}  // namespace
}  // namespace harness
