// Stop and restart requests: SIGINT, SIGTERM and SIGHUP sent to the
// supervisor, forwarded to its worker as SIGINT.
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

namespace harness {
namespace {

class SignalTest : public SandboxTest {
protected:
    // A clean stop: status 0, nothing logged, no PID file, no worker left.
    void ExpectCleanStop(std::optional<int> status)
    {
        EXPECT_TRUE(ExitedWith(status, 0));
        EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
        EXPECT_FALSE(Exists(kPidFile));
        EXPECT_TRUE(WaitUntil([] { return LiveChildren().empty(); }, 5)) << "a worker was left behind";
    }
};

struct StopCase {
    const char* name;
    int signal;
};

void PrintTo(const StopCase& tested, std::ostream* out)
{
    *out << tested.name;
}

const StopCase kStopSignals[] = {{"Term", SIGTERM}, {"Int", SIGINT}};

class StopTest : public SignalTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, EndsAWorkerThatDiesOfSigint)
{
    const pid_t supervisor = StartSupervisor("hold");
    ASSERT_EQ(WaitForRuns(1).size(), 1u);

    kill(supervisor, GetParam().signal);

    ExpectCleanStop(WaitExit(supervisor));
    EXPECT_EQ(WorkerRuns().size(), 1u);
}

TEST_P(StopTest, DuringAPauseEndsItEarly)
{
    const pid_t supervisor = StartSupervisor("exit=1;hold");
    const auto runs = WaitForRuns(1);
    ASSERT_TRUE(WaitForRunEnded(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    kill(supervisor, GetParam().signal);

    ExpectCleanStop(WaitExit(supervisor, kPause - 1.0));
    EXPECT_EQ(WorkerRuns().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest, ::testing::ValuesIn(kStopSignals), CaseName());

// A worker that answers SIGINT by exiting 0, after a long run.
class LongRunThenRequest : public SignalTest {
protected:
    pid_t supervisor = 0;

    void SetUp() override
    {
        SignalTest::SetUp();
        if (IsSkipped()) return;
        supervisor = StartSupervisor(Plan());
        const auto runs = WaitForRuns(1);
        ASSERT_EQ(runs.size(), 1u);
        const double longRun = runs[0].start + 5.3;
        WaitUntil([&] { return Now() >= longRun; }, 10);
    }

    virtual const char* Plan() const { return "int=exit,hold;int=exit,hold"; }
};

// The same with a worker that SIGINT kills, as one still in its start-up is.
class LongRunOfAWorkerThatDiesOfSigint : public LongRunThenRequest {
    const char* Plan() const override { return "hold"; }
};

TEST_F(LongRunThenRequest, SigtermStopsRightAfterTheWorkerEnds)
{
    kill(supervisor, SIGTERM);

    ExpectCleanStop(WaitExit(supervisor));
    const auto runs = WorkerRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].sigints, 1);
}

TEST_F(LongRunThenRequest, SighupStartsTheNextWorkerAtOnce)
{
    const double sent = Now();
    kill(supervisor, SIGHUP);

    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].sigints, 1);
    EXPECT_LT(runs[1].start - sent, kAtOnce);
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_TRUE(LogLines().empty());
}

// A restart request is followed by the next worker, and stops nothing.
TEST_F(LongRunOfAWorkerThatDiesOfSigint, SighupStartsTheNextWorkerAtOnce)
{
    const double sent = Now();
    kill(supervisor, SIGHUP);

    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u) << "the restart request stopped the supervisor";
    EXPECT_FALSE(runs[0].ended) << "the first worker did not die of the SIGINT";
    EXPECT_LT(runs[1].start - sent, kAtOnce);
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
}

TEST_F(SignalTest, StopWaitsForAWorkerThatIgnoresSigint)
{
    const pid_t supervisor = StartSupervisor("int=ignore,sleep=2000,exit=0;hold");
    ASSERT_EQ(WaitForRuns(1).size(), 1u);

    kill(supervisor, SIGTERM);

    ASSERT_TRUE(WaitForRunEnded(1));
    EXPECT_TRUE(Alive(supervisor)) << "the supervisor must wait for its worker";
    const double ended = WorkerRuns()[0].stop;
    // The request came before the pause began, so the pause is slept in full.
    ExpectCleanStop(WaitExit(supervisor));
    EXPECT_GE(Now() - ended, kPause - kPauseSlack);
    EXPECT_EQ(WorkerRuns().size(), 1u);
}

TEST_F(SignalTest, SighupDuringAPauseStartsTheNextWorkerAtOnce)
{
    const pid_t supervisor = StartSupervisor("exit=1;hold");
    ASSERT_TRUE(WaitForRunEnded(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    kill(supervisor, SIGHUP);

    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_LT(runs[1].start - runs[0].stop, kPause - 1.0) << "the pause was not cut short";
    EXPECT_TRUE(Alive(supervisor));
}

TEST_F(SignalTest, StopDuringTheSixthPauseStillGivesUp)
{
    const pid_t supervisor = StartSupervisor("exit=1");
    ASSERT_TRUE(WaitForRunEnded(6, 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    kill(supervisor, SIGTERM);

    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 1));
    ExpectOnlyLog(supervisor, kLogErr, kGiveUp);
    EXPECT_EQ(WorkerRuns().size(), 6u);
}

TEST_F(SignalTest, EachRequestForwardsOneSigintAndNoneEndsTheWait)
{
    const pid_t supervisor = StartSupervisor("int=count,hold;hold");
    ASSERT_EQ(WaitForRuns(1).size(), 1u);

    for (int sent = 1; sent <= 3; ++sent) {
        kill(supervisor, SIGTERM);
        EXPECT_TRUE(WaitUntil([&] { return WorkerRuns()[0].sigints == sent; }, 10)) << "SIGTERM " << sent;
    }
    // Signals of one kind that arrive while one is pending merge into it, so
    // a burst forwards at least one SIGINT but not one for each.
    for (int i = 0; i < 3000; ++i) {
        kill(supervisor, (i % 3 == 0) ? SIGHUP : (i % 3 == 1) ? SIGINT : SIGTERM);
    }
    EXPECT_TRUE(WaitUntil([] { return WorkerRuns()[0].sigints > 3; }, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
    EXPECT_EQ(WorkerRuns().size(), 1u);

    // A stop, then the worker's end: the supervisor stops.
    kill(supervisor, SIGTERM);
    kill(std::stoi(WorkerRuns()[0].Field("pid")), SIGKILL);
    ExpectCleanStop(WaitExit(supervisor));
}

// Bursts of requests for a worker that shuts down gracefully, 0.3 s after
// its first SIGINT, and is killed by a second one, as many servers are:
// logrotate sends one SIGHUP per rotated file.
struct BurstCase {
    const char* name;
    int signal;
    int count;
    int spacingMs;
};

void PrintTo(const BurstCase& tested, std::ostream* out)
{
    *out << tested.name;
}

const BurstCase kBursts[] = {
    {"TwoRestarts50msApart", SIGHUP, 2, 50},
    {"FiveRestartsWithin20ms", SIGHUP, 5, 4},
    {"TwoStops50msApart", SIGTERM, 2, 50},
    {"FiveStopsWithin20ms", SIGTERM, 5, 4},
};

class BurstTest : public SignalTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(BurstTest, ARestartAsksTheWorkerToEndOnceAStopEveryTime)
{
    const pid_t supervisor = StartSupervisor("int=oneshot,hold;hold");
    ASSERT_EQ(WaitForRuns(1).size(), 1u);

    for (int sent = 0; sent < GetParam().count; ++sent) {
        if (sent > 0) std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().spacingMs));
        kill(supervisor, GetParam().signal);
    }

    if (GetParam().signal == SIGHUP) {
        // One SIGINT: the worker shuts down, and exactly one new worker follows.
        const auto runs = WaitForRuns(2);
        ASSERT_EQ(runs.size(), 2u) << "the burst stopped the supervisor";
        EXPECT_EQ(runs[0].sigints, 1);
        EXPECT_EQ(runs[0].Field("end"), "exit 0") << "killed by a second SIGINT";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(WorkerRuns().size(), 2u);
        EXPECT_TRUE(Alive(supervisor));
        EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
    } else {
        // The second SIGINT reaches the worker and kills it: a clean stop.
        ExpectCleanStop(WaitExit(supervisor, kAtOnce));
        const auto runs = WorkerRuns();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].sigints, 1);
        EXPECT_FALSE(runs[0].ended) << "the worker was not sent the second SIGINT";
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, BurstTest, ::testing::ValuesIn(kBursts), CaseName());

TEST_F(SignalTest, RestartsAfterTheFirstSendNothingMoreButAStopStillDoes)
{
    const pid_t supervisor = StartSupervisor("int=count,hold;hold");
    ASSERT_EQ(WaitForRuns(1).size(), 1u);

    for (int sent = 0; sent < 3; ++sent) {
        kill(supervisor, SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(WorkerRuns()[0].sigints, 1);
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(WaitUntil([] { return WorkerRuns()[0].sigints == 2; }, 10)) << "the stop was not forwarded";
    // A later restart withdraws the stop, and still sends nothing.
    kill(supervisor, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(WorkerRuns()[0].sigints, 2);

    kill(std::stoi(WorkerRuns()[0].Field("pid")), SIGKILL);
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u) << "the withdrawn stop was acted on";
    EXPECT_TRUE(Alive(supervisor));
}

// The live processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') {
            children.push_back(pid);
        }
    }
    closedir(proc);
    return children;
}

// Once a burst of requests has been dealt with: one worker, ready and not
// asked to end, is the supervisor's only child, and stays so. Dealt with
// means that the supervisor waits with no request left to handle, and that
// no SIGINT is on its way to the worker: on a loaded machine the last
// requests of a burst may be handled well after they were sent. Hence the
// order of the readings: a SIGINT sent before the supervisor was found
// waiting is then pending in the worker, or already in its record.
::testing::AssertionResult SettlesOnOneWorker(pid_t supervisor)
{
    const auto settled = [&] {
        if (!SleepsWithNoRequestPending(supervisor)) return false;
        const auto children = ChildrenOf(supervisor);
        if (children.size() != 1 || !SleepsWithNoRequestPending(children[0])) return false;
        const auto runs = WorkerRuns();
        return !runs.empty() && runs.back().fields.count("ready") != 0 && runs.back().sigints == 0 &&
               runs.back().Field("pid") == std::to_string(children[0]);
    };
    if (!WaitUntil(settled)) {
        return ::testing::AssertionFailure() << ChildrenOf(supervisor).size() << " workers, " << WorkerRuns().size()
                                             << " runs, supervisor " << (Alive(supervisor) ? "alive" : "gone");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!settled()) return ::testing::AssertionFailure() << "the worker changed after the burst";
    return ::testing::AssertionSuccess();
}

// Bursts of restart requests a fraction of a millisecond apart, as a
// reloader sends one for each changed file: many reach a worker that has
// only just been started, still in the dynamic loader, which SIGINT kills.
struct RestartBurstCase {
    const char* name;
    const char* plan;
};

void PrintTo(const RestartBurstCase& tested, std::ostream* out)
{
    *out << tested.name;
}

const RestartBurstCase kRestartBursts[] = {
    {"WorkerDiesOfSigint", "hold"},
    {"WorkerExitsOnSigint", "int=exit,hold"},
    {"WorkerShutsDownGracefully", "int=oneshot,shutdown=20,hold"},
};

class RestartBurstTest : public SignalTest, public ::testing::WithParamInterface<RestartBurstCase> {};

TEST_P(RestartBurstTest, NeverStopsTheQueueAndLeavesOneWorker)
{
    const pid_t supervisor = StartSupervisor(GetParam().plan);
    ASSERT_EQ(WaitForRuns(1).size(), 1u);

    for (int burst = 0; burst < 3; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        for (int sent = 0; sent < 100; ++sent) {
            kill(supervisor, SIGHUP);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(SettlesOnOneWorker(supervisor));
    }
    EXPECT_GE(WorkerRuns().size(), 2u) << "no burst restarted the worker";
    EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;

    kill(supervisor, SIGTERM);
    ExpectCleanStop(WaitExit(supervisor));
}

INSTANTIATE_TEST_SUITE_P(Workers, RestartBurstTest, ::testing::ValuesIn(kRestartBursts), CaseName());

// A worker that ignores SIGINT for its first second, as a server may while
// it starts up: that SIGINT asked nothing, so a later restart sends another.
TEST_F(SignalTest, ARestartTheWorkerCouldNotHearIsSentAgain)
{
    const pid_t supervisor = StartSupervisor("int=exit,deaf=1000,hold;hold");
    ASSERT_EQ(WaitForRuns(1).size(), 1u);

    kill(supervisor, SIGHUP);
    ASSERT_TRUE(WaitUntil([] { return WorkerRuns()[0].fields.count("listening") != 0; }, 10));
    EXPECT_EQ(WorkerRuns()[0].sigints, 0);
    kill(supervisor, SIGHUP);

    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u) << "the second restart request was not forwarded";
    EXPECT_EQ(runs[0].sigints, 1);
    EXPECT_EQ(runs[0].Field("end"), "exit 0");
    // A requested restart is still paced.
    EXPECT_GE(runs[1].start - runs[0].stop, kPause - kPauseSlack);
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
}

// Restart requests to young workers, each under 5 s old: none of them
// failed to launch, so there is no giving up. Each new worker is asked to
// end in turn, as none inherits the mark of the one before. Each request
// is sent as soon as the worker has started, maybe before the supervisor
// has gone on from the start: a request that the started worker may not
// have seen is never lost.
TEST_F(SignalTest, RequestedRestartsOfYoungWorkersAreNoFailedLaunches)
{
    const pid_t supervisor = StartSupervisor("int=exit,hold");
    constexpr std::size_t kRestarts = 9;
    for (std::size_t run = 1; run <= kRestarts; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_EQ(WaitForRuns(run).size(), run);
        kill(supervisor, SIGHUP);
        ASSERT_TRUE(WaitForRunEnded(run)) << "the restart request was lost";
        // Into the pause, which the next request cuts short.
        ASSERT_TRUE(WaitUntil([&] { return ChildrenOf(supervisor).empty() && SleepsWithNoRequestPending(supervisor); }));
        kill(supervisor, SIGHUP);
    }

    const auto runs = WaitForRuns(kRestarts + 1);
    ASSERT_EQ(runs.size(), kRestarts + 1);
    for (std::size_t i = 0; i < kRestarts; ++i) {
        EXPECT_EQ(runs[i].sigints, 1) << "run " << i + 1;
        EXPECT_EQ(runs[i].Field("end"), "exit 0") << "run " << i + 1;
        EXPECT_LT(runs[i].stop - runs[i].start, kPause) << "run " << i + 1 << " was not young";
    }
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;

    kill(supervisor, SIGTERM);
    ExpectCleanStop(WaitExit(supervisor));
}

// A SIGINT that the supervisor did not send, to a worker that a restart
// brought: a stop, as the restart's mark stays with the worker it asked.
TEST_F(SignalTest, ASigintFromElsewhereStillStops)
{
    const pid_t supervisor = StartSupervisor("int=exit,hold;hold");
    ASSERT_EQ(WaitForRuns(1).size(), 1u);
    kill(supervisor, SIGHUP);
    ASSERT_TRUE(WaitForRunEnded(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(supervisor, SIGHUP);
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u);

    kill(std::stoi(runs[1].Field("pid")), SIGINT);

    ExpectCleanStop(WaitExit(supervisor));
    EXPECT_EQ(WorkerRuns().size(), 2u);
}

// A worker that nobody wrote for the watchdog: a shell script that becomes
// sleep(1). Both die of SIGINT, as nothing told them otherwise.
TEST_F(SignalTest, StopsAnOrdinaryProgramRunAsTheWorker)
{
    WriteFile(kWorkerPath, "#!/bin/sh\necho \"$0 $*\" > /opt/arguments\nexec sleep 600\n", 0755);
    const pid_t supervisor = StartSupervisor("");
    ASSERT_TRUE(WaitUntil([] { return ReadFile("/opt/arguments") == std::string(kWorkerPath) + " --zevuzizu\n"; }))
        << ReadFile("/opt/arguments");

    kill(supervisor, SIGTERM);

    ExpectCleanStop(WaitExit(supervisor));
}

struct InheritedCase {
    const char* name;
    bool blocked;
    bool ignored;
};

void PrintTo(const InheritedCase& tested, std::ostream* out)
{
    *out << tested.name;
}

const InheritedCase kInherited[] = {{"Blocked", true, false}, {"Ignored", false, true}};

class InheritedSignalStateTest : public SignalTest, public ::testing::WithParamInterface<InheritedCase> {};

// Bits of SIGHUP, SIGINT and SIGTERM in a /proc signal mask.
constexpr unsigned long long kControlBits = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));

TEST_P(InheritedSignalStateTest, DoesNotHoldRequestsBack)
{
    LaunchOptions options;
    options.blockControlSignals = GetParam().blocked;
    options.ignoreControlSignals = GetParam().ignored;
    const pid_t supervisor = StartSupervisor(options);
    const auto runs = WaitForRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(std::stoull(runs[0].Field("sigblk"), nullptr, 16) & kControlBits, 0u);
    EXPECT_EQ(std::stoull(runs[0].Field("sigign"), nullptr, 16) & kControlBits, 0u);

    kill(supervisor, SIGTERM);

    ExpectCleanStop(WaitExit(supervisor));
}

INSTANTIATE_TEST_SUITE_P(Launcher, InheritedSignalStateTest, ::testing::ValuesIn(kInherited), CaseName());

// A stop request sent at many moments around a worker's start, from just
// after the supervisor wrote its PID file, or just after a SIGHUP cut a
// pause short: every run must end in a clean stop, with no supervisor left
// waiting on a worker that never heard of the request.
TEST_F(SignalTest, StopRequestsAroundAWorkersStartAreNeverLost)
{
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> delayUs(0, 1500);
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool atStartUp = round % 3 == 0;
        LaunchOptions options;
        options.plan = atStartUp ? "hold" : "exit=0;hold";
        const pid_t supervisor = StartSupervisor(options);
        if (atStartUp) {
            ASSERT_GT(WaitForPidFile(), 0);
        } else {
            ASSERT_TRUE(WaitForRunEnded(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(supervisor, SIGHUP);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        kill(supervisor, SIGTERM);

        EXPECT_TRUE(ExitedWith(WaitExit(supervisor, 15), 0));
        EXPECT_TRUE(WaitUntil([] { return LiveChildren().empty(); }, 5)) << "a worker was left behind";
        KillLeftovers();
        ASSERT_TRUE(PrepareSandbox().empty());
    }
}

}  // namespace
}  // namespace harness
