// Exactly one supervisor: the single-instance lock, held for the
// supervisor's life, and a PID file that cannot be written.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {
namespace {

class SingleInstanceTest : public SandboxTest {};

// Whether some process holds the single-instance lock.
bool InstanceLocked()
{
    const int fd = open(kLockFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}

TEST_F(SingleInstanceTest, LaunchersStartedTogetherLeaveExactlyOneSupervisor)
{
    constexpr int kLaunchers = 20;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int barrier[2];
        ASSERT_EQ(pipe2(barrier, O_CLOEXEC), 0);
        std::vector<Spawned> launchers;
        for (int i = 0; i < kLaunchers; ++i) launchers.push_back(Spawn({}, barrier[0]));
        close(barrier[0]);
        const std::string release(kLaunchers, 'x');
        ASSERT_EQ(write(barrier[1], release.data(), release.size()), kLaunchers);
        close(barrier[1]);

        // Each launcher returns once its supervisor is ready, or known to
        // be a duplicate: exactly one reports a start.
        int started = 0;
        std::vector<std::string> refusals;
        for (const auto& spawned : launchers) {
            const auto status = WaitExit(spawned.launcher);
            ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
            if (WEXITSTATUS(*status) == 0) {
                ++started;
            } else {
                refusals.push_back(ReadFile(spawned.stderrPath));
            }
        }
        ASSERT_EQ(started, 1);
        const pid_t survivor = static_cast<pid_t>(std::atoi(ReadFile(kPidFile).c_str()));
        ASSERT_TRUE(Alive(survivor));
        for (const auto& text : refusals) {
            EXPECT_EQ(text, "ZEVUzizu already running (PID " + std::to_string(survivor) + ")\n");
        }

        // Every other supervisor is a duplicate, and ends.
        std::set<pid_t> duplicates;
        ASSERT_TRUE(WaitUntil([&] {
            for (const pid_t pid : Children()) {
                int status = 0;
                if (pid != survivor && waitpid(pid, &status, WNOHANG) == pid) {
                    EXPECT_TRUE(ExitedWith(status, 1));
                    duplicates.insert(pid);
                }
            }
            return Children().size() == 1 && !WorkerRuns().empty();
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        const auto runs = WorkerRuns();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].Field("ppid"), std::to_string(survivor));
        const auto lines = LogLines();
        EXPECT_EQ(lines.size(), duplicates.size());
        for (const auto& line : lines) {
            EXPECT_EQ(line.priority, kLogErr);
            EXPECT_EQ(duplicates.count(line.pid), 1u) << line.raw;
            EXPECT_EQ(line.text, "ZEVUzizu already running (PID " + std::to_string(survivor) + ")") << line.raw;
        }

        kill(survivor, SIGTERM);
        EXPECT_TRUE(ExitedWith(WaitExit(survivor), 0));
        EXPECT_FALSE(Exists(kPidFile));
        KillLeftovers();
        ASSERT_TRUE(PrepareSandbox().empty());
    }
}

TEST_F(SingleInstanceTest, PidFileOfAKilledSupervisorIsFoundStale)
{
    const pid_t killed = StartSupervisor("hold");
    ASSERT_EQ(WaitForRuns(1).size(), 1u);
    EXPECT_TRUE(InstanceLocked());
    const ino_t left = Inode(kPidFile);
    kill(killed, SIGKILL);
    ASSERT_TRUE(WaitExit(killed).has_value());
    KillLeftovers();  // its orphaned worker
    ASSERT_EQ(ReadFile(kPidFile), std::to_string(killed)) << "left behind";
    EXPECT_FALSE(InstanceLocked());

    const pid_t supervisor = StartSupervisor("hold");

    ASSERT_EQ(WaitForRuns(2).size(), 2u);
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(supervisor));
    EXPECT_NE(Inode(kPidFile), left) << "the stale file is deleted, a new one written";
    EXPECT_TRUE(InstanceLocked());
}

// A supervisor that is starting holds the lock but has not yet written its
// id: what the PID file still holds is stale, but the file is not.
TEST_F(SingleInstanceTest, PidFileIsNotDeletedAsStaleWhileTheLockIsHeld)
{
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    WriteFile(kPidFile, std::to_string(dead));
    const ino_t before = Inode(kPidFile);
    const int holder = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    const LaunchResult launched = Launch({});

    EXPECT_TRUE(ExitedWith(launched.status, 1));
    EXPECT_EQ(launched.stderrText, "ZEVUzizu already running\n");
    EXPECT_TRUE(ExitedWith(WaitExit(launched.supervisor), 1)) << "the lock holder runs already";
    EXPECT_EQ(Inode(kPidFile), before);
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(dead));
    EXPECT_TRUE(WorkerRuns().empty());
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "ZEVUzizu already running") << "a dead id names no supervisor";
    close(holder);
}

struct UnwritableCase {
    const char* name;
    void (*prepare)();
    std::string reason;
    bool lockable;  // whether the single-instance lock can still be had
};

void PrintTo(const UnwritableCase& tested, std::ostream* out)
{
    *out << tested.name;
}

constexpr const char* kVictim = "/opt/precious";

const UnwritableCase kUnwritable[] = {
    {"MissingQueueDirectory", [] { rmdir("/opt/velmorand/queue"); }, std::strerror(ENOENT), false},
    {"ReadOnlyQueueDirectory",
     [] {
         WriteFile(kLockFile, "", 0600);  // left by an earlier start
         mount("/opt/velmorand/queue", "/opt/velmorand/queue", nullptr, MS_BIND, nullptr);
         mount(nullptr, "/opt/velmorand/queue", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
     },
     std::strerror(EROFS), true},
    {"SymbolicLinkAtItsPath",
     [] {
         WriteFile(kVictim, "precious\n");
         symlink(kVictim, kPidFile);
     },
     "is a symbolic link", true},
};

class UnwritablePidFileTest : public SandboxTest, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritablePidFileTest, IsLoggedAndSupervisionGoesOnAlone)
{
    GetParam().prepare();
    const pid_t supervisor = StartSupervisor("hold");

    const auto message = WaitForLog("Cannot write ZEVUzizu PID file /opt/velmorand/queue/pid: " + GetParam().reason);
    ASSERT_TRUE(message.has_value()) << (LogLines().empty() ? "no message" : LogLines()[0].raw);
    EXPECT_EQ(message->priority, kLogErr);
    EXPECT_EQ(message->pid, supervisor);
    const auto runs = WaitForRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Field("ppid"), std::to_string(supervisor));

    if (GetParam().lockable) {
        // Each further start finds the lock held: no second supervisor
        // goes on, and no second worker runs.
        for (int again = 0; again < 2; ++again) {
            const LaunchResult launched = Launch({});
            EXPECT_TRUE(ExitedWith(launched.status, 1)) << "launch " << again + 2;
            EXPECT_EQ(launched.stderrText, "ZEVUzizu already running\n") << "the running one has no PID file";
            EXPECT_TRUE(ExitedWith(WaitExit(launched.supervisor), 1)) << "launch " << again + 2;
        }
        EXPECT_EQ(WorkerRuns().size(), 1u);
        EXPECT_TRUE(Alive(supervisor));
    }

    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
    if (Exists(kVictim)) {
        EXPECT_EQ(ReadFile(kVictim), "precious\n");
        char target[256] = {};
        EXPECT_GT(readlink(kPidFile, target, sizeof target - 1), 0) << "the link is left alone";
        EXPECT_STREQ(target, kVictim);
    }
}

INSTANTIATE_TEST_SUITE_P(PidFile, UnwritablePidFileTest, ::testing::ValuesIn(kUnwritable), CaseName());

}  // namespace
}  // namespace harness
