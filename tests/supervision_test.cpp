// The supervision loop: how each way a worker ends is read, the pacing of
// short runs, and the give-up rule.
#include "harness.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {
namespace {

class SupervisionTest : public SandboxTest {};

struct LaunchFailureCase {
    const char* name;
    bool (*breakWorker)();  // false where this host's worker cannot be broken so
    const char* reason;     // as the launcher says it; nullptr: strerror(error)
    int error;
};

void PrintTo(const LaunchFailureCase& tested, std::ostream* out)
{
    *out << tested.name;
}

// Where the dynamic loader that `program` names lies in it, or npos (a
// static build names none).
std::string::size_type LoaderAt(const std::string& program)
{
    for (const char* loader : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1", "/lib/ld-linux.so.2"}) {
        const auto at = program.find(std::string(loader) + '\0');
        if (at != std::string::npos) return at;
    }
    return std::string::npos;
}

// The fake worker, with the dynamic loader that it names replaced by one
// that is not there.
bool NameAMissingLoader()
{
    std::string program = ReadFile(kWorkerPath);
    const auto at = LoaderAt(program);
    const std::string missing = "/nosuch/ld.so";
    if (at == std::string::npos) return false;
    program.replace(at, missing.size() + 1, missing + '\0');
    return WriteFile(kWorkerPath, program, 0755);
}

const LaunchFailureCase kLaunchFailures[] = {
    {"Missing", [] { return unlink(kWorkerPath) == 0; }, nullptr, ENOENT},
    {"NotExecutable", [] { return chmod(kWorkerPath, 0644) == 0; }, nullptr, EACCES},
    {"ScriptWhoseInterpreterIsMissing",
     [] { return WriteFile(kWorkerPath, "#!/nosuch/interpreter -e\nexit 0\n", 0755); },
     "interpreter /nosuch/interpreter: No such file or directory", 0},
    {"ProgramWhoseLoaderIsMissing", NameAMissingLoader, "program interpreter /nosuch/ld.so: No such file or directory",
     0},
};

// A worker that names no dynamic loader (a static build's) has no case of
// a missing one.
std::vector<LaunchFailureCase> LaunchFailuresHere()
{
    const bool loader = LoaderAt(ReadFile(BuiltProgram("fake-worker"))) != std::string::npos;
    std::vector<LaunchFailureCase> cases;
    for (const auto& tested : kLaunchFailures) {
        if (loader || tested.breakWorker != NameAMissingLoader) {
            cases.push_back(tested);
        } else {
            LeaveOut(std::string("Worker/LaunchFailureTest/") + tested.name,
                     "the fake worker names no dynamic loader (a static build)");
        }
    }
    return cases;
}

class LaunchFailureTest : public SupervisionTest, public ::testing::WithParamInterface<LaunchFailureCase> {};

// The launcher awaits the first worker's launch: a service manager learns
// of the failure from the launcher's status, and the supervisor has ended
// by the time the launcher returns.
TEST_P(LaunchFailureTest, EndsTheSupervisorAndTheLauncherAtOnce)
{
    ASSERT_TRUE(GetParam().breakWorker());
    const double started = Now();
    const LaunchResult launched = Launch({});

    EXPECT_TRUE(ExitedWith(launched.status, 1));
    const std::string reason = GetParam().reason != nullptr ? GetParam().reason : std::strerror(GetParam().error);
    EXPECT_EQ(launched.stderrText, std::string("Failed to launch ZEVUzizu: ") + kWorkerPath + ": " + reason + "\n");
    EXPECT_FALSE(Exists(kPidFile));
    EXPECT_TRUE(Children().empty()) << "the supervisor has been reaped";
    EXPECT_LT(Now() - started, kPause - 0.5) << "no pause, no second attempt";
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, kLogErr);
    EXPECT_EQ(lines[0].text, kLaunchFailed);
    EXPECT_NE(lines[0].pid, launched.launcher) << "the supervisor logs it";
}

INSTANTIATE_TEST_SUITE_P(Worker, LaunchFailureTest, ::testing::ValuesIn(LaunchFailuresHere()), CaseName());

// Some container runtimes' filters refuse clone3, which posix_spawn uses,
// with EPERM: the worker is still created, every time, and the server is
// not blamed.
TEST_F(SupervisionTest, WorkersStartWhereClone3IsRefused)
{
    LaunchOptions options;
    options.plan = "exit=0;exit=0;hold";
    options.clone3Error = EPERM;
    const pid_t supervisor = StartSupervisor(options);

    const auto runs = WaitForRuns(3);
    ASSERT_EQ(runs.size(), 3u) << (LogLines().empty() ? "" : LogLines()[0].raw);
    for (const auto& run : runs) EXPECT_EQ(run.Field("ppid"), std::to_string(supervisor));
    EXPECT_EQ(runs[0].Field("argv1"), "--zevuzizu");
    EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

// Where no process can be created at all, that is what the launcher and the
// log say: it is not a server that cannot be executed.
TEST_F(SupervisionTest, AWorkerThatCannotBeCreatedIsToldApartFromOneThatCannotBeExecuted)
{
    LaunchOptions options;
    options.workerForkError = EAGAIN;
    const LaunchResult launched = Launch(options);

    EXPECT_TRUE(ExitedWith(launched.status, 1));
    EXPECT_EQ(launched.stderrText,
              std::string("Failed to launch ZEVUzizu: cannot create a process: ") + std::strerror(EAGAIN) + "\n");
    EXPECT_TRUE(Children().empty()) << "the supervisor has ended and been reaped";
    EXPECT_FALSE(Exists(kPidFile));
    EXPECT_TRUE(WorkerRuns().empty());
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, std::string("Cannot create a ZEVUzizu worker process: ") + std::strerror(EAGAIN));
    EXPECT_EQ(lines[1].text, "waitpid() failed");
    for (const auto& line : lines) {
        EXPECT_EQ(line.priority, kLogErr);
        EXPECT_NE(line.pid, launched.launcher) << "the supervisor logs it";
    }
}

TEST_F(SupervisionTest, WorkerExitingWith128IsALaunchFailureWhoeverChoseIt)
{
    const pid_t supervisor = StartSupervisor("sleep=100,exit=128");

    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 1));
    ExpectOnlyLog(supervisor, kLogErr, kLaunchFailed);
    EXPECT_EQ(WorkerRuns().size(), 1u);
    EXPECT_FALSE(Exists(kPidFile));
}

struct EndingCase {
    const char* name;
    const char* ending;  // worker plan steps that end the run
    const char* message; // logged at notice level, or nullptr
};

void PrintTo(const EndingCase& tested, std::ostream* out)
{
    *out << tested.name;
}

const EndingCase kRestartedEndings[] = {
    {"ExitZero", "exit=0", nullptr},
    {"ExitOne", "exit=1", nullptr},
    {"Segv", "kill=SEGV", kCrash},
    {"Kill", "kill=KILL", nullptr},
    {"Term", "kill=TERM", nullptr},
};

class RestartTest : public SupervisionTest, public ::testing::WithParamInterface<EndingCase> {
protected:
    // Runs a first worker for `runMs` that then ends as the case says, and
    // returns the time from its end to the next worker's start.
    double GapAfterRun(int runMs)
    {
        const pid_t supervisor = StartSupervisor("sleep=" + std::to_string(runMs) + "," + GetParam().ending + ";hold");
        const auto runs = WaitForRuns(2);
        if (runs.size() < 2) {
            ADD_FAILURE() << "no second worker";
            return -1;
        }
        EXPECT_TRUE(Alive(supervisor));
        EXPECT_EQ(runs[1].Field("ppid"), std::to_string(supervisor));
        if (GetParam().message != nullptr) {
            ExpectOnlyLog(supervisor, kLogNotice, GetParam().message);
        } else {
            EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
        }
        return runs[1].start - runs[0].stop;
    }
};

TEST_P(RestartTest, AfterALongRunAtOnce)
{
    EXPECT_LT(GapAfterRun(5300), kAtOnce);
}

TEST_P(RestartTest, AfterAShortRunAfterThePause)
{
    EXPECT_GE(GapAfterRun(0), kPause - kPauseSlack);
}

INSTANTIATE_TEST_SUITE_P(Endings, RestartTest, ::testing::ValuesIn(kRestartedEndings), CaseName());

TEST_F(SupervisionTest, WorkerKilledBySigintIsACleanStop)
{
    const pid_t supervisor = StartSupervisor("sleep=100,kill=INT");

    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(WorkerRuns().size(), 1u);
    EXPECT_FALSE(Exists(kPidFile));
}

// Expects each worker after the first to start a full pause after the one
// before it ended.
void ExpectPaced(const std::vector<WorkerRun>& runs, std::size_t from)
{
    for (std::size_t i = from; i + 1 < runs.size(); ++i) {
        EXPECT_GE(runs[i + 1].start - runs[i].stop, kPause - kPauseSlack) << "before run " << i + 2;
    }
}

TEST_F(SupervisionTest, GivesUpAfterSixShortRunsInARow)
{
    const pid_t supervisor = StartSupervisor("exit=1");

    const auto giveUp = WaitForLog(kGiveUp, 60);
    ASSERT_TRUE(giveUp.has_value());
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 1));
    const auto runs = WorkerRuns();
    ASSERT_EQ(runs.size(), 6u);
    ExpectPaced(runs, 0);
    EXPECT_GE(giveUp->received - runs[5].stop, kPause - kPauseSlack) << "the sixth pause is slept first";
    ExpectOnlyLog(supervisor, kLogErr, kGiveUp);
    EXPECT_FALSE(Exists(kPidFile));
}

TEST_F(SupervisionTest, LongFirstRunMeansNeverGivingUp)
{
    const pid_t supervisor = StartSupervisor("sleep=5300,exit=0;exit=1");

    // Six short runs after the first, then a seventh start.
    const auto runs = WaitForRuns(8, 60);
    ASSERT_EQ(runs.size(), 8u);
    ExpectPaced(runs, 1);
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(SupervisionTest, LongLaterRunResetsTheCountButDoesNotPreventGivingUp)
{
    const pid_t supervisor = StartSupervisor("exit=1;sleep=5300,exit=0;exit=1");

    EXPECT_TRUE(WaitForLog(kGiveUp, 80).has_value());
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 1));
    // One short run, one long, then six short ones in a row.
    const auto runs = WorkerRuns();
    EXPECT_EQ(runs.size(), 8u);
    EXPECT_LT(runs[2].start - runs[1].stop, kAtOnce);
    ExpectPaced(runs, 2);
    ExpectOnlyLog(supervisor, kLogErr, kGiveUp);
}

TEST_F(SupervisionTest, SupervisesThoughTheLauncherIgnoredSigchld)
{
    LaunchOptions options;
    options.plan = "exit=3;hold";
    options.ignoreSigchld = true;
    const pid_t supervisor = StartSupervisor(options);

    EXPECT_EQ(WaitForRuns(2).size(), 2u);
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_TRUE(LogLines().empty()) << "a wait failed";
}

TEST_F(SupervisionTest, WorkerInheritsNoDescriptorOfTheSupervisor)
{
    // The crash opens the log connection before the second worker starts.
    const pid_t supervisor = StartSupervisor("kill=SEGV;hold");

    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_TRUE(WaitForLog(kCrash).has_value());
    EXPECT_EQ(runs[0].Field("fds"), "0 1 2");
    EXPECT_EQ(runs[1].Field("fds"), "0 1 2");
    EXPECT_TRUE(Alive(supervisor));
}

}  // namespace
}  // namespace harness
