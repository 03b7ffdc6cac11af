// The launcher as the first process of a PID namespace of its own, as a
// container runtime starts its entrypoint: were it to return, the kernel
// would end the namespace and everything in it. It stays as the
// namespace's init while its supervisor runs, passes stop and restart
// requests on, reaps the orphans that the namespace hands it, and ends
// with the supervisor's exit status.
#include "harness.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {
namespace {

class NamespaceInitTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        ZW_REQUIRE_PID_NAMESPACE();
    }

    // Starts the launcher as a namespace's init, and waits for its first
    // worker. Returns the launcher, as our id.
    pid_t StartAsInit(const std::string& plan)
    {
        LaunchOptions options;
        options.plan = plan;
        options.pidNamespace = true;
        const pid_t init = Spawn(options).launcher;
        if (WaitForRuns(1).empty()) {
            ADD_FAILURE() << "no worker started: " << ReadFile("/opt/launch-1.err");
            return 0;
        }
        return init;
    }

    // The supervisor, as our id; its PID file names it as its namespace does.
    static pid_t Supervisor(pid_t init)
    {
        return OuterPid(init, static_cast<pid_t>(std::atoi(ReadFile(kPidFile).c_str())));
    }
};

TEST_F(NamespaceInitTest, StaysAndPassesRestartAndStopOn)
{
    const pid_t init = StartAsInit("int=exit,hold;hold");
    ASSERT_GT(init, 0);
    EXPECT_EQ(ReadFile(kPidFile), "2") << "the supervisor is the namespace's second process";
    // A launcher that returned would have done so by now, and the kernel
    // would have ended the namespace with it.
    EXPECT_FALSE(WaitExit(init, 1.0).has_value()) << "the launcher returned";
    EXPECT_EQ(NamespaceProcesses(init).size(), 3u) << "the launcher, the supervisor and the worker run";

    kill(init, SIGHUP);
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u) << "the restart request did not reach the supervisor";
    EXPECT_EQ(runs[0].sigints, 1);
    EXPECT_TRUE(runs[0].ended);
    EXPECT_EQ(runs[1].Field("ppid"), "2");

    kill(init, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(init), 0)) << "a stop is a clean stop";
    EXPECT_EQ(WorkerRuns().size(), 2u) << "a worker was started after the stop";
    EXPECT_FALSE(Exists(kPidFile));
    EXPECT_TRUE(NamespaceProcesses(init).empty());
}

TEST_F(NamespaceInitTest, ReapsTheOrphansThatTheNamespaceHandsIt)
{
    const pid_t init = StartAsInit("orphan=200,hold");
    ASSERT_GT(init, 0);
    ASSERT_TRUE(WaitUntil([] {
        const auto runs = WorkerRuns();
        return !runs.empty() && std::find(runs[0].lines.begin(), runs[0].lines.end(), "orphan ended") != runs[0].lines.end();
    })) << "the orphan did not run to its end";
    // Its last line comes before its end, and its end before its reaping,
    // which a loaded machine may hold up for a while: once the launcher has
    // reaped it, the launcher, the supervisor and the worker are left, and
    // no zombie.
    EXPECT_TRUE(WaitUntil([&] { return Zombies(init).empty() && NamespaceProcesses(init).size() == 3u; }))
        << "the orphan was left a zombie";
    EXPECT_EQ(NamespaceProcesses(init).size(), 3u);

    kill(init, SIGINT);
    EXPECT_TRUE(ExitedWith(WaitExit(init), 0));
}

// Six short runs in a row: the supervisor gives up, and the launcher ends
// with its status, which tells a runtime to restart the container or not.
TEST_F(NamespaceInitTest, EndsWithTheSupervisorsStatusAfterAGiveUp)
{
    const pid_t init = StartAsInit("exit=1");
    ASSERT_GT(init, 0);
    EXPECT_TRUE(ExitedWith(WaitExit(init, 60), 1));
    EXPECT_EQ(WorkerRuns().size(), 6u);
    EXPECT_TRUE(WaitForLog(kGiveUp).has_value());
}

// A supervisor killed by SIGKILL (the OOM killer's): the launcher asks its
// worker to end, once (the kernel is not set to), and waits for that
// worker's shutdown, and no more: a process that the worker left behind,
// which outlives it, does not keep the namespace up. It ends the namespace
// with status 1. A worker whose handler resets itself, which a second
// SIGINT would kill, shuts down in full.
struct LeftWorkerCase {
    const char* name;
    const char* plan;
};

const LeftWorkerCase kLeftWorkers[] = {
    {"ThatShutsDown", "int=graceful,shutdown=1000,hold"},
    {"WhoseHandlerResetsItself", "int=resetting,shutdown=1000,hold"},
    {"ThatLeftAProcessBehind", "orphan=60000,int=graceful,shutdown=1000,hold"},
};

void PrintTo(const LeftWorkerCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class LeftWorkerTest : public NamespaceInitTest, public ::testing::WithParamInterface<LeftWorkerCase> {};

TEST_P(LeftWorkerTest, TheLauncherAsksTheWorkerOfAKilledSupervisorOnceAndEndsWithIt)
{
    const pid_t init = StartAsInit(GetParam().plan);
    ASSERT_GT(init, 0);
    const pid_t supervisor = Supervisor(init);
    ASSERT_GT(supervisor, 0);

    kill(supervisor, SIGKILL);
    const auto status = WaitExit(init);
    ASSERT_TRUE(status.has_value()) << "the launcher did not end";
    EXPECT_TRUE(ExitedWith(status, 1));
    const auto runs = WorkerRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].sigints, 1) << "asked more than once";
    EXPECT_EQ(runs[0].Field("end"), "exit 0") << "the worker's shutdown was cut short";
    EXPECT_TRUE(NamespaceProcesses(init).empty());
}

INSTANTIATE_TEST_SUITE_P(Worker, LeftWorkerTest, ::testing::ValuesIn(kLeftWorkers), CaseName());

// The container as its users start it: the launcher as its first process;
// or in the foreground (--foreground) under a shell, tini or dumb-init as
// the first process, as an entrypoint script, `docker run --init` and
// images that bring their own init run it. Each stays while its worker
// runs, passes requests on as one request each, and ends with the
// supervisor's status.
struct ContainerCase {
    const char* name;
    const char* init;  // the first process, or nullptr for the launcher itself
    // The init's arguments before the program's path, which is followed by
    // --foreground; or, for the shell, the text of its -c.
    std::vector<std::string> before;
    // A runtime's stop goes to the first process, which passes it on; a
    // shell passes nothing on, so the stop goes to the launcher there.
    bool initPassesSignalsOn;
};

const ContainerCase kContainers[] = {
    {"LauncherAsTheFirstProcess", nullptr, {}, true},
    {"ForegroundUnderAShell", "/bin/sh", {"-c"}, false},
    {"ForegroundUnderTini", "/usr/bin/tini", {"--"}, true},
    {"ForegroundUnderDumbInit", "/usr/bin/dumb-init", {}, true},
};

void PrintTo(const ContainerCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class ContainerTest : public NamespaceInitTest, public ::testing::WithParamInterface<ContainerCase> {
protected:
    void SetUp() override
    {
        NamespaceInitTest::SetUp();
        if (IsSkipped() || GetParam().init == nullptr || access(GetParam().init, X_OK) == 0) return;
        GTEST_SKIP() << GetParam().init << " is not installed (Debian package " << (std::strrchr(GetParam().init, '/') + 1)
                     << ")";
    }

    static LaunchOptions Container(const std::string& plan)
    {
        LaunchOptions options;
        options.plan = plan;
        options.pidNamespace = true;
        // A terminal's process group, which a Ctrl-C reaches.
        options.ownGroup = true;
        const ContainerCase& tested = GetParam();
        if (tested.init == nullptr) return options;
        const std::string program = BuiltProgram("zevuzizu-watchdog");
        options.program = tested.init;
        options.args = tested.before;
        if (std::string(tested.init) == "/bin/sh") {
            options.args.push_back(program + " --foreground; exit $?");
        } else {
            options.args.insert(options.args.end(), {program, "--foreground"});
        }
        return options;
    }

    // The launcher, as our id: the first process, or its first child.
    static pid_t Launcher(pid_t init)
    {
        return GetParam().init == nullptr ? init : OuterPid(init, 2);
    }

    // Where a runtime's stop reaches the launcher.
    static pid_t StopTarget(pid_t init)
    {
        return GetParam().initPassesSignalsOn ? init : Launcher(init);
    }

    // What --status says in the container, as `docker exec` runs it there:
    // in its PID and mount namespaces, with its /proc. Returns the exit
    // status and the line.
    static std::pair<int, std::string> StatusInside(pid_t init)
    {
        const std::string process = "/proc/" + std::to_string(init) + "/";
        const int pidNs = open((process + "ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
        const int mountNs = open((process + "ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        // Entering a mount namespace leaves the process at its root: the
        // container's own root directory (a builder's chroot) is taken back.
        const int root = open((process + "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        LaunchOptions options;
        options.args = {"--status"};
        options.beforeExec = [pidNs, mountNs, root] {
            if (setns(mountNs, CLONE_NEWNS) != 0 || setns(pidNs, CLONE_NEWPID) != 0 || fchdir(root) != 0 ||
                chroot(".") != 0) {
                _exit(90);
            }
            // Only a child enters the PID namespace: it runs the program.
            const pid_t inside = fork();
            if (inside == 0) return;
            int status = 0;
            _exit(waitpid(inside, &status, 0) == inside && WIFEXITED(status) ? WEXITSTATUS(status) : 91);
        };
        const LaunchResult asked = Launch(options);
        close(pidNs);
        close(mountNs);
        close(root);
        return {WIFEXITED(asked.status) ? WEXITSTATUS(asked.status) : -1, asked.stdoutText + asked.stderrText};
    }
};

TEST_P(ContainerTest, StaysAndPassesEachRequestOnOnce)
{
    const Spawned container = Spawn(Container("int=exit,hold;int=exit,hold"));
    ASSERT_EQ(WaitForRuns(1).size(), 1u) << ReadFile(container.stderrPath);
    EXPECT_FALSE(WaitExit(container.launcher, 1.0).has_value()) << "the container ended while its worker ran";
    const auto [code, line] = StatusInside(container.launcher);
    EXPECT_EQ(code, 0) << line;
    EXPECT_TRUE(MatchesWithNumbers(line, "zevuzizu-watchdog is running (PID #): running worker PID " +
                                             WorkerRuns()[0].Field("pid") +
                                             ", for # s; 1 worker started, 0 short runs in a row\n"))
        << line;

    ASSERT_TRUE(SignalFound(StopTarget(container.launcher), SIGHUP));
    ASSERT_EQ(WaitForRuns(2).size(), 2u) << "the restart request did not reach the supervisor";
    EXPECT_TRUE(WaitUntil([] { return WorkerRuns()[0].ended; }));
    EXPECT_EQ(WorkerRuns()[0].sigints, 1);

    ASSERT_TRUE(SignalFound(StopTarget(container.launcher), SIGTERM));
    EXPECT_TRUE(ExitedWith(WaitExit(container.launcher), 0)) << ReadFile(container.stderrPath);
    const auto runs = WorkerRuns();
    ASSERT_EQ(runs.size(), 2u) << "a worker was started after the stop";
    EXPECT_EQ(runs[1].sigints, 1);
    EXPECT_TRUE(runs[1].ended);
    EXPECT_TRUE(NamespaceProcesses(container.launcher).empty());
}

// A terminal's Ctrl-C (docker run -it) reaches its whole foreground process
// group, which the launcher is in: the supervisor and the worker are not,
// and the worker hears the one request that the launcher passes on.
TEST_P(ContainerTest, ACtrlCToTheProcessGroupIsOneRequest)
{
    const Spawned container = Spawn(Container("int=count,hold"));
    ASSERT_EQ(WaitForRuns(1).size(), 1u) << ReadFile(container.stderrPath);
    // The launcher's group, led by a process of the container (its first
    // process, in the group that the test made for it, or the launcher,
    // which tini and dumb-init give a group of its own): nothing else is
    // signalled.
    const pid_t launcher = Launcher(container.launcher);
    ASSERT_GT(launcher, 0) << "the launcher was not found";
    const pid_t group = getpgid(launcher);
    const auto inside = NamespaceProcesses(container.launcher);
    ASSERT_TRUE(group > 0 && std::find(inside.begin(), inside.end(), group) != inside.end())
        << "the launcher's group " << group << " is not led by a process of the container";
    ASSERT_EQ(kill(-group, SIGINT), 0);
    EXPECT_TRUE(WaitUntil([] { return WorkerRuns()[0].sigints >= 1; })) << "the stop did not reach the worker";
    usleep(300 * 1000);
    EXPECT_EQ(WorkerRuns()[0].sigints, 1) << "one Ctrl-C asked the worker more than once";
    // It counts each SIGINT and ends with none: end it as an operator would.
    ASSERT_TRUE(SignalFound(OuterPid(container.launcher, static_cast<pid_t>(std::stoi(WorkerRuns()[0].Field("pid")))),
                            SIGKILL));
    EXPECT_TRUE(WaitExit(container.launcher).has_value());
    EXPECT_TRUE(NamespaceProcesses(container.launcher).empty());
}

// A container has no /dev/log as a rule: what the supervisor logs reaches
// the runtime on standard error, the give-up that ends it too.
TEST_P(ContainerTest, GivesUpWithItsLineOnStandardError)
{
    ASSERT_EQ(unlink("/dev/log"), 0);
    const Spawned container = Spawn(Container("exit=1"));
    EXPECT_TRUE(ExitedWith(WaitExit(container.launcher, 60), 1));
    EXPECT_EQ(WorkerRuns().size(), 6u);
    const std::string text = ReadFile(container.stderrPath);
    EXPECT_NE(text.find(std::string("]: err: ") + kGiveUp + "\n"), std::string::npos) << text;
}

// A runtime may send its stop at once: one that comes while the launcher
// still looks for a running instance, held there at its last call before
// the supervisor's fork, is passed on once the supervisor runs.
TEST_P(ContainerTest, AStopWhileItStartsIsNeverLost)
{
    LaunchOptions options = Container("int=exit,hold");
    options.holdLaunch = true;
    const Spawned container = Spawn(options);
    ASSERT_TRUE(AwaitHeldLaunch()) << "the launcher was not held: " << ReadFile(container.stderrPath);
    ASSERT_TRUE(SignalFound(StopTarget(container.launcher), SIGTERM));
    usleep(100 * 1000);
    ReleaseHeldLaunch();
    EXPECT_TRUE(ExitedWith(WaitExit(container.launcher), 0)) << "the stop was lost: " << ReadFile(container.stderrPath);
    EXPECT_TRUE(NamespaceProcesses(container.launcher).empty());
}

INSTANTIATE_TEST_SUITE_P(Start, ContainerTest, ::testing::ValuesIn(kContainers), CaseName());

// Under another first process, a launcher without --foreground returns,
// and the container ends with it: it says so at once, on standard error,
// once. With --foreground it says nothing of the kind, and stays.
constexpr const char* kForegroundForgotten =
    "ZEVUzizu launcher: the first process of this container is its parent, and the container ends, with the "
    "worker, once the launcher returns: give --foreground\n";

struct ForgottenCase {
    const char* name;
    const char* init;
    // The init's arguments; "PROGRAM" stands for the launcher's path, and
    // "FOREGROUND" for " --foreground" or nothing, within an argument or,
    // alone, as one.
    std::vector<std::string> args;
};

const ForgottenCase kForgotten[] = {
    {"UnderTini", "/usr/bin/tini", {"--", "PROGRAM", "FOREGROUND"}},
    {"UnderAShell", "/bin/sh", {"-c", "PROGRAMFOREGROUND; exit $?"}},
};

void PrintTo(const ForgottenCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class ForgottenForegroundTest : public NamespaceInitTest, public ::testing::WithParamInterface<ForgottenCase> {
protected:
    void SetUp() override
    {
        NamespaceInitTest::SetUp();
        if (IsSkipped() || access(GetParam().init, X_OK) == 0) return;
        GTEST_SKIP() << GetParam().init << " is not installed (Debian package " << (std::strrchr(GetParam().init, '/') + 1)
                     << ")";
    }

    static LaunchOptions Under(bool foreground)
    {
        LaunchOptions options;
        options.plan = "int=exit,hold";
        options.pidNamespace = true;
        options.program = GetParam().init;
        for (std::string arg : GetParam().args) {
            if (arg == "FOREGROUND") {
                if (foreground) options.args.push_back("--foreground");
                continue;
            }
            const auto program = arg.find("PROGRAM");
            if (program != std::string::npos) arg.replace(program, 7, BuiltProgram("zevuzizu-watchdog"));
            const auto option = arg.find("FOREGROUND");
            if (option != std::string::npos) arg.replace(option, 10, foreground ? " --foreground" : "");
            options.args.push_back(arg);
        }
        return options;
    }
};

TEST_P(ForgottenForegroundTest, IsToldOnStandardErrorAtOnce)
{
    const Spawned forgotten = Spawn(Under(false));
    EXPECT_TRUE(ExitedWith(WaitExit(forgotten.launcher), 0)) << "the container did not end with the launcher";
    EXPECT_EQ(ReadFile(forgotten.stderrPath), kForegroundForgotten);

    const std::size_t before = WorkerRuns().size();
    const Spawned staying = Spawn(Under(true));
    ASSERT_EQ(WaitForRuns(before + 1).size(), before + 1) << ReadFile(staying.stderrPath);
    EXPECT_FALSE(WaitExit(staying.launcher, 1.0).has_value()) << "the container ended";
    EXPECT_EQ(ReadFile(staying.stderrPath).find("give --foreground"), std::string::npos);
    ASSERT_TRUE(SignalFound(std::string(GetParam().init) == "/bin/sh" ? OuterPid(staying.launcher, 2) : staying.launcher,
                            SIGTERM));
    EXPECT_TRUE(ExitedWith(WaitExit(staying.launcher), 0));
}

INSTANTIATE_TEST_SUITE_P(Launcher, ForgottenForegroundTest, ::testing::ValuesIn(kForgotten), CaseName());

}  // namespace
}  // namespace harness
