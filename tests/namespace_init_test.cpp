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
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace harness {
namespace {

class NamespaceInitTest : public SandboxTest {
protected:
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
    EXPECT_TRUE(WaitUntil([&] { return Zombies(init).empty(); })) << "the orphan was left a zombie";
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

// A supervisor killed by SIGKILL (the OOM killer's): the kernel asks its
// worker to end, and so does the launcher, and it waits for that worker's
// shutdown before it ends the namespace, with status 1.
TEST_F(NamespaceInitTest, WaitsForTheWorkerOfAKilledSupervisor)
{
    const pid_t init = StartAsInit("int=graceful,shutdown=1000,hold");
    ASSERT_GT(init, 0);
    const pid_t supervisor = Supervisor(init);
    ASSERT_GT(supervisor, 0);

    kill(supervisor, SIGKILL);
    const auto status = WaitExit(init);
    ASSERT_TRUE(status.has_value()) << "the launcher did not end";
    EXPECT_TRUE(ExitedWith(status, 1));
    const auto runs = WorkerRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].sigints, 2);
    EXPECT_TRUE(runs[0].ended) << "the namespace ended in the middle of the worker's shutdown";
}

}  // namespace
}  // namespace harness
