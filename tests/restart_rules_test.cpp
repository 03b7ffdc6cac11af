// A restart is never a stop, and never lost, whatever the worker does with
// SIGINT around the supervisor's send: bursts of SIGHUPs at its start,
// while it ignores or blocks SIGINT or its handler sets it ignored, then one
// late SIGHUP, which must restart the worker that runs then.
#include "harness.h"

#include <csignal>
#include <string>
#include <tuple>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {
namespace {

struct WorkerKind {
    const char* name;
    const char* plan;
    const char* listening;  // the record that says it takes SIGINT's default or handler now
    bool throughShell;      // started by a shell that ignores SIGINT around a fork of its own
    bool needsGroups;       // hundreds of supplementary groups, which not every host can give
};

const WorkerKind kKinds[] = {
    {"IgnoresSigintWhileStartingUp", "deaf=60,hold", "listening", false, false},
    {"SetsSigintIgnoredInItsHandlerAndEndsByRaisingIt", "int=ignoreraise,shutdown=100,hold", "ready", false, false},
    {"StartsThroughAShellThatIgnoresSigint", "hold", "ready", true, false},
    {"BlocksAndIgnoresSigintWhileStartingUp", "deafblock=60,hold", "listening", false, false},
    {"HasAStatusFileOfOver4096Bytes", "groups=600,deaf=60,hold", "listening", false, true},
};

struct Burst {
    const char* name;
    useconds_t gap;
};

const Burst kBursts[] = {{"Every200us", 200}, {"EveryMillisecond", 1000}};

std::vector<WorkerKind> KindsHere()
{
    const bool manyGroups = CanTakeManyGroups();
    std::vector<WorkerKind> kinds;
    for (const auto& kind : kKinds) {
        if (!kind.needsGroups || manyGroups) {
            kinds.push_back(kind);
        } else {
            LeaveOut(std::string("Workers/RestartRulesTest/") + kind.name, kNeedsManyGroups);
        }
    }
    return kinds;
}

using Case = std::tuple<WorkerKind, Burst>;

void PrintTo(const Case& tested, std::ostream* out)
{
    *out << std::get<0>(tested).name << "/" << std::get<1>(tested).name;
}

class RestartRulesTest : public SandboxTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RestartRulesTest, BurstsOfRestartsNeverStopTheSupervisorAndALateOneIsNeverLost)
{
    const WorkerKind& kind = std::get<0>(GetParam());
    if (kind.throughShell) {
        const std::string real = std::string(kWorkerPath) + ".real";
        ASSERT_TRUE(WriteFile(real, ReadFile(kWorkerPath), 0755));
        ASSERT_TRUE(WriteFile(kWorkerPath,
                              "#!/bin/sh\ntrap '' INT\nsleep 0.05\ntrap - INT\nexec " + real + " \"$@\"\n", 0755));
    }
    LaunchOptions options;
    options.plan = kind.plan;
    const pid_t supervisor = StartSupervisor(options);
    ASSERT_GT(supervisor, 0);
    for (int i = 0; i < 10; ++i) {
        kill(supervisor, SIGHUP);
        usleep(std::get<1>(GetParam()).gap);
    }

    // Settled: the newest worker runs and takes SIGINT, and the supervisor
    // waits for it with every request handled.
    const auto listens = [&](const WorkerRun& run) {
        return run.fields.count(kind.listening) != 0 && Alive(std::stoi(run.Field("pid")));
    };
    const auto settled = [&] {
        const auto runs = WorkerRuns();
        return !Alive(supervisor) ||
               (!runs.empty() && listens(runs.back()) && SleepsWithNoRequestPending(supervisor));
    };
    ASSERT_TRUE(WaitUntil(settled));
    ASSERT_TRUE(Alive(supervisor)) << "a restart request stopped the supervisor";
    const std::size_t before = WorkerRuns().size();
    const pid_t late = std::stoi(WorkerRuns().back().Field("pid"));
    kill(supervisor, SIGHUP);

    ASSERT_TRUE(WaitUntil([&] {
        const auto runs = WorkerRuns();
        return runs.size() > before && listens(runs.back());
    })) << "the late restart request was lost: worker " << before << " runs on";
    EXPECT_FALSE(Alive(late));
    EXPECT_EQ(WorkerRuns()[before].Field("ppid"), std::to_string(supervisor));
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

INSTANTIATE_TEST_SUITE_P(Workers, RestartRulesTest, ::testing::Combine(::testing::ValuesIn(KindsHere()),
                                                                       ::testing::ValuesIn(kBursts)),
                         [](const ::testing::TestParamInfo<Case>& tested) {
                             return std::string(std::get<0>(tested.param).name) + "_" +
                                    std::get<1>(tested.param).name;
                         });

// A worker that blocks SIGINT, and throws away the one that a restart sent
// meanwhile by setting it ignored, then takes SIGINT's default: it never
// heard that restart, and a later one must restart it, whether or not
// another came while it ignored SIGINT. Each step waits for the worker to
// have reached it: no window is left to chance.
struct DroppedCase {
    const char* name;
    bool restartWhileIgnored;
};

const DroppedCase kDropped[] = {{"ThenTakesTheDefault", false}, {"AndARestartComesWhileItIgnoresIt", true}};

void PrintTo(const DroppedCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class DroppedSigintTest : public SandboxTest, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(DroppedSigintTest, ALaterRestartIsNotLost)
{
    const pid_t supervisor = StartSupervisor("blockdrop=1000,hold;hold");
    ASSERT_GT(supervisor, 0);
    ASSERT_EQ(WaitForRuns(1).size(), 1u);
    const auto reached = [](const char* record) {
        return WaitUntil([&] { return WorkerRuns()[0].fields.count(record) != 0; });
    };
    kill(supervisor, SIGHUP);
    ASSERT_TRUE(reached("dropped")) << "the restart's SIGINT did not wait behind the worker's mask";
    if (GetParam().restartWhileIgnored) {
        kill(supervisor, SIGHUP);
        ASSERT_TRUE(WaitUntil([&] { return SleepsWithNoRequestPending(supervisor); }));
        EXPECT_EQ(WorkerRuns()[0].fields.count("listening"), 0u) << "the worker listened again too soon";
    }
    ASSERT_TRUE(reached("listening"));
    ASSERT_TRUE(WaitUntil([&] { return SleepsWithNoRequestPending(supervisor); }));
    ASSERT_EQ(WorkerRuns().size(), 1u);
    EXPECT_EQ(WorkerRuns()[0].sigints, 0) << "a SIGINT that it threw away was heard";

    const pid_t first = std::stoi(WorkerRuns()[0].Field("pid"));
    kill(supervisor, SIGHUP);
    EXPECT_EQ(WaitForRuns(2).size(), 2u) << "the later restart was lost";
    EXPECT_FALSE(Alive(first));
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

INSTANTIATE_TEST_SUITE_P(Worker, DroppedSigintTest, ::testing::ValuesIn(kDropped), CaseName());

// A worker that took the restart's SIGINT and shows afterwards what one
// that threw it away might show (SIGINT's default, nothing pending, not
// blocked): a handler that reset itself, or set the default, as it began
// its shutdown; sigwaitinfo, then SIGINT unblocked; or a handler that took
// it once the worker stopped holding it blocked. A second restart during
// its shutdown, which a second SIGINT would cut short, sends nothing; the
// next worker follows once the shutdown, which the test ends, is over.
struct TakenCase {
    const char* name;
    const char* plan;
};

const TakenCase kTaken[] = {
    {"ThroughAHandlerThatResetsItself", "int=resetting,shutdown=release,hold;hold"},
    {"ThroughAHandlerThatSetsTheDefault", "int=todefault,shutdown=release,hold;hold"},
    {"ThroughSigwaitinfoThenUnblocked", "int=sigwait,shutdown=release,hold;hold"},
    {"ThroughAHandlerOnceNoLongerBlocked", "int=resetting,shutdown=release,blockfirst,hold;hold"},
};

void PrintTo(const TakenCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class TakenSigintTest : public SandboxTest, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(TakenSigintTest, ASecondRestartDuringItsShutdownSendsNothing)
{
    const pid_t supervisor = StartSupervisor(GetParam().plan);
    ASSERT_GT(supervisor, 0);
    ASSERT_EQ(WaitForRuns(1).size(), 1u);
    const pid_t first = std::stoi(WorkerRuns()[0].Field("pid"));
    kill(supervisor, SIGHUP);
    ASSERT_TRUE(WaitUntil([] { return WorkerRuns()[0].sigints == 1; })) << "the restart did not reach the worker";
    ASSERT_TRUE(WaitUntil([&] { return SleepsWithNoRequestPending(supervisor); }));

    kill(supervisor, SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return SleepsWithNoRequestPending(supervisor); }));
    usleep(100 * 1000);
    EXPECT_TRUE(Alive(first)) << "a second SIGINT cut its shutdown short";
    EXPECT_EQ(WorkerRuns()[0].sigints, 1);
    EXPECT_EQ(WorkerRuns().size(), 1u);

    ASSERT_TRUE(WriteFile(std::string(kWorkerLog) + "/release", ""));
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u) << "no worker followed the restarted one";
    EXPECT_EQ(runs[0].Field("end"), "exit 0") << "its shutdown was cut short";
    EXPECT_EQ(runs[0].sigints, 1);
    EXPECT_EQ(runs[1].Field("ppid"), std::to_string(supervisor));
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

INSTANTIATE_TEST_SUITE_P(Worker, TakenSigintTest, ::testing::ValuesIn(kTaken), CaseName());

// A restart that comes while the first restart's SIGINT still waits behind
// the worker's mask adds nothing: that one will be delivered. Once the
// worker takes it, with a handler that resets itself, a third restart
// during its shutdown sends nothing either. Each step waits for the worker
// or the supervisor to have reached it.
class MaskedSigintTest : public SandboxTest {};

TEST_F(MaskedSigintTest, ARestartWhileTheFirstOneWaitsBehindTheMaskAddsNothing)
{
    const pid_t supervisor = StartSupervisor("int=resetting,shutdown=release,blockuntil,hold;hold");
    ASSERT_GT(supervisor, 0);
    ASSERT_EQ(WaitForRuns(1).size(), 1u);
    const pid_t first = std::stoi(WorkerRuns()[0].Field("pid"));
    const auto settled = [&] { return WaitUntil([&] { return SleepsWithNoRequestPending(supervisor); }); };
    kill(supervisor, SIGHUP);
    ASSERT_TRUE(WaitUntil([] { return WorkerRuns()[0].fields.count("pending") != 0; }));
    ASSERT_TRUE(settled());
    kill(supervisor, SIGHUP);
    ASSERT_TRUE(settled());
    EXPECT_EQ(WorkerRuns()[0].sigints, 0) << "it took SIGINT while it blocked it";

    ASSERT_TRUE(WriteFile(std::string(kWorkerLog) + "/unblock", ""));
    ASSERT_TRUE(WaitUntil([] { return WorkerRuns()[0].sigints == 1; }));
    ASSERT_TRUE(settled());
    kill(supervisor, SIGHUP);
    ASSERT_TRUE(settled());
    usleep(100 * 1000);
    EXPECT_TRUE(Alive(first)) << "a later SIGINT cut its shutdown short";
    EXPECT_EQ(WorkerRuns()[0].sigints, 1);

    ASSERT_TRUE(WriteFile(std::string(kWorkerLog) + "/release", ""));
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u) << "the restart was lost";
    EXPECT_EQ(runs[0].Field("end"), "exit 0");
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

// A worker that ends by itself while the restart's SIGINT still waits
// behind its mask: the looks at that SIGINT end with it, and none cuts the
// pause after its short run short.
TEST_F(MaskedSigintTest, AWorkerThatEndsWithItStillWaitingIsFollowedAfterAWholePause)
{
    const pid_t supervisor = StartSupervisor("blockend;hold");
    ASSERT_GT(supervisor, 0);
    ASSERT_EQ(WaitForRuns(1).size(), 1u);
    kill(supervisor, SIGHUP);
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u) << "the restart was lost";
    EXPECT_EQ(runs[0].fields.count("pending"), 1u) << "the SIGINT did not wait behind the worker's mask";
    EXPECT_EQ(runs[0].sigints, 0);
    EXPECT_GE(runs[1].start - runs[0].stop, kPause - kPauseSlack) << "the pause was cut short";
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

}  // namespace
}  // namespace harness
