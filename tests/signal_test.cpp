// Stop and restart requests: SIGINT, SIGTERM and SIGHUP sent to the
// supervisor, forwarded to its worker as SIGINT.
#include "harness.h"

#include <optional>
#include <random>
#include <string>
#include <thread>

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

TEST_F(SignalTest, SighupStopsAWorkerThatDiesOfSigint)
{
    const pid_t supervisor = StartSupervisor("hold");
    ASSERT_EQ(WaitForRuns(1).size(), 1u);

    kill(supervisor, SIGHUP);

    ExpectCleanStop(WaitExit(supervisor));
    EXPECT_EQ(WorkerRuns().size(), 1u);
}

// A worker that answers SIGINT by exiting 0, after a long run.
class LongRunThenRequest : public SignalTest {
protected:
    pid_t supervisor = 0;

    void SetUp() override
    {
        SignalTest::SetUp();
        if (IsSkipped()) return;
        supervisor = StartSupervisor("int=exit,hold;int=exit,hold");
        const auto runs = WaitForRuns(1);
        ASSERT_EQ(runs.size(), 1u);
        const double longRun = runs[0].start + 5.3;
        WaitUntil([&] { return Now() >= longRun; }, 10);
    }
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
