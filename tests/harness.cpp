#include "harness.h"

#include <sys/wait.h>

namespace harness {

::testing::AssertionResult ExitedWith(std::optional<int> status, int code)
{
    if (!status) return ::testing::AssertionFailure() << "still running at the deadline";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == code) return ::testing::AssertionSuccess();
    if (WIFSIGNALED(*status)) return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(*status);
    return ::testing::AssertionFailure() << "exited with " << WEXITSTATUS(*status) << ", not " << code;
}

void SandboxTest::SetUp()
{
    const std::string failure = PrepareSandbox();
    if (!failure.empty()) GTEST_SKIP() << "no private namespace for the sandbox: " << failure;
}

void SandboxTest::TearDown()
{
    KillLeftovers();
}

pid_t SandboxTest::StartSupervisor(LaunchOptions options)
{
    const LaunchResult launched = Launch(options);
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

}  // namespace harness
