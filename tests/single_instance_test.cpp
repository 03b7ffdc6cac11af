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
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sched.h>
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

class SingleInstanceTest : public SandboxTest {};

// The process that holds a write lock on `path`, or 0.
pid_t LockHolder(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    const bool asked = fcntl(fd, F_GETLK, &range) == 0;
    close(fd);
    return asked && range.l_type == F_WRLCK ? range.l_pid : 0;
}

bool InstanceLocked()
{
    return LockHolder(kLockFile) != 0;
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
// id: what the PID file still holds is stale, but the file is not, and the
// lock names the supervisor that runs.
TEST_F(SingleInstanceTest, PidFileIsNotDeletedAsStaleWhileTheLockIsHeld)
{
    const pid_t dead = DeadPid();
    WriteFile(kPidFile, std::to_string(dead));
    const ino_t before = Inode(kPidFile);
    const int holder = HoldLock(kLockFile, F_WRLCK);
    ASSERT_GE(holder, 0) << std::strerror(errno);

    const LaunchResult launched = Launch({});

    EXPECT_TRUE(ExitedWith(launched.status, 1));
    EXPECT_EQ(launched.stderrText, "ZEVUzizu already running (PID " + std::to_string(getpid()) + ")\n")
        << "the lock's holder is named, not the PID file's dead id";
    EXPECT_EQ(launched.supervisor, 0) << "nothing is started";
    EXPECT_EQ(Inode(kPidFile), before);
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(dead));
    EXPECT_TRUE(WorkerRuns().empty());
    EXPECT_TRUE(LogLines().empty());
    close(holder);
}

struct UnwritableCase {
    const char* name;
    void (*prepare)();
    std::string reason;
};

void PrintTo(const UnwritableCase& tested, std::ostream* out)
{
    *out << tested.name;
}

constexpr const char* kVictim = "/opt/precious";

void MakeReadOnly(const char* dir)
{
    mount(dir, dir, nullptr, MS_BIND, nullptr);
    mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
}

// The lock lies elsewhere: whatever keeps the PID file from being written,
// a second supervisor is still kept out.
const UnwritableCase kUnwritable[] = {
    {"MissingQueueDirectory", [] { rmdir("/opt/velmorand/queue"); }, std::strerror(ENOENT)},
    {"ReadOnlyQueueDirectory", [] { MakeReadOnly("/opt/velmorand/queue"); }, std::strerror(EROFS)},
    {"SymbolicLinkAtItsPath",
     [] {
         WriteFile(kVictim, "precious\n");
         symlink(kVictim, kPidFile);
     },
     "is a symbolic link"},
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

    // Each further start finds the lock held, and learns from it who holds
    // it: no second supervisor goes on, and no second worker runs.
    for (int again = 0; again < 2; ++again) {
        const LaunchResult launched = Launch({});
        EXPECT_TRUE(ExitedWith(launched.status, 1)) << "launch " << again + 2;
        EXPECT_EQ(launched.stderrText, "ZEVUzizu already running (PID " + std::to_string(supervisor) + ")\n");
        EXPECT_EQ(launched.supervisor, 0);
    }
    EXPECT_EQ(WorkerRuns().size(), 1u);
    EXPECT_TRUE(Alive(supervisor));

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

// What becomes of a start when the single-instance lock cannot be had
// where it belongs. Only a place with no room for a lock file at all lets
// the supervisor go on without the lock; a lock that cannot be taken for
// any other reason ends the start, lest a second supervisor run beside the
// first; and a lock that others could hold is used, but not silently.
struct LockProblemCase {
    const char* name;
    void (*prepare)();
    int maxFiles;                  // the launcher's limit of descriptors, or -1
    std::vector<std::string> log;  // what the supervisor logs, in order
    const char* lockedFile;        // the file whose lock it holds, if it goes on
    std::string launcherLine;      // what the launcher says, if it does not
    const char* noState = nullptr;  // why --status says it keeps no state, where it goes on
};

void PrintTo(const LockProblemCase& tested, std::ostream* out)
{
    *out << tested.name;
}

std::string Unprotected(const std::string& reason)
{
    return "Cannot lock ZEVUzizu lock file /run/zevuzizu-watchdog.lock: " + reason +
           "; using /opt/velmorand/queue/pid.lock, which any account that can write /opt/velmorand/queue can hold";
}

std::string NotStarting(const std::string& reason)
{
    return "Cannot lock ZEVUzizu lock file /run/zevuzizu-watchdog.lock: " + reason + "; not starting";
}

std::string LauncherRefusal(const std::string& reason)
{
    return "Cannot start ZEVUzizu supervisor: lock file /run/zevuzizu-watchdog.lock: " + reason + "\n";
}

const LockProblemCase kLockProblems[] = {
    {"RunReadOnlyWithNoLockFileYet", [] { MakeReadOnly("/run"); }, -1, {Unprotected(std::strerror(EROFS))},
     kQueueLockFile, "", std::strerror(EROFS)},
    {"RunAndQueueDirectoryReadOnly",
     [] {
         MakeReadOnly("/run");
         MakeReadOnly("/opt/velmorand/queue");
     },
     -1,
     {Unprotected(std::strerror(EROFS)),
      "Cannot lock ZEVUzizu lock file /opt/velmorand/queue/pid.lock: " + std::string(std::strerror(EROFS)),
      "Cannot write ZEVUzizu PID file /opt/velmorand/queue/pid: " + std::string(std::strerror(EROFS))},
     nullptr, ""},
    {"RunWritableByOthers", [] { chmod("/run", 01777); }, -1, {Unprotected("/run is writable by other accounts")},
     kQueueLockFile, "", "/run is writable by other accounts"},
    {"SymbolicLinkAtTheLockPath", [] { symlink("/opt/victim", kLockFile); }, -1, {NotStarting("is a symbolic link")},
     nullptr, LauncherRefusal("is a symbolic link")},
    // The launcher has 0 to 2 and its channel (3, 4); the supervisor keeps
    // 4, opens the logger's socket at 3 and the lock file next: at 5.
    {"TooManyOpenFiles", nullptr, 5, {NotStarting(std::strerror(EMFILE))}, nullptr,
     LauncherRefusal(std::strerror(EMFILE))},
};

class LockProblemTest : public SingleInstanceTest, public ::testing::WithParamInterface<LockProblemCase> {};

TEST_P(LockProblemTest, IsLoggedWithItsRealReason)
{
    if (GetParam().prepare != nullptr) GetParam().prepare();
    LaunchOptions options;
    options.maxFiles = GetParam().maxFiles;

    const LaunchResult launched = Launch(options);

    const bool goesOn = GetParam().launcherLine.empty();
    const auto supervisorLines = [] {
        std::vector<std::string> texts;
        for (const auto& line : LogLines()) texts.push_back(line.text);
        return texts;
    };
    if (!goesOn) {
        EXPECT_TRUE(ExitedWith(launched.status, 1));
        EXPECT_EQ(launched.stderrText, GetParam().launcherLine);
        EXPECT_TRUE(Children().empty()) << "the supervisor has ended and been reaped";
        EXPECT_TRUE(WorkerRuns().empty());
        EXPECT_FALSE(Exists(kPidFile));
        EXPECT_EQ(supervisorLines(), GetParam().log);
        return;
    }
    ASSERT_TRUE(ExitedWith(launched.status, 0)) << launched.stderrText;
    const auto runs = WaitForRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Field("ppid"), std::to_string(launched.supervisor));
    EXPECT_EQ(supervisorLines(), GetParam().log);
    // A terminal sees no system log: the launcher says the same, once.
    std::string told;
    for (const auto& line : GetParam().log) told += line + "\n";
    EXPECT_EQ(launched.stderrText, told);
    for (const auto& line : LogLines()) EXPECT_EQ(line.pid, launched.supervisor) << line.raw;
    if (GetParam().lockedFile != nullptr) {
        EXPECT_EQ(LockHolder(GetParam().lockedFile), launched.supervisor);
        const LaunchResult again = Launch({});
        EXPECT_TRUE(ExitedWith(again.status, 1)) << "a second supervisor got in";
        EXPECT_EQ(WorkerRuns().size(), 1u);
        // It keeps no state where /run is not its own, and is still told
        // running by its lock.
        LaunchOptions status;
        status.args = {"--status"};
        const LaunchResult asked = Launch(status);
        EXPECT_TRUE(ExitedWith(asked.status, 0)) << asked.stdoutText;
        EXPECT_EQ(asked.stdoutText, "zevuzizu-watchdog is running (PID " + std::to_string(launched.supervisor) +
                                        "); it keeps no state in /run/zevuzizu-watchdog.state: " +
                                        GetParam().noState + "\n");
        EXPECT_FALSE(Exists("/run/zevuzizu-watchdog.state"));
    }
    kill(launched.supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(launched.supervisor), 0));
}

INSTANTIATE_TEST_SUITE_P(Lock, LockProblemTest, ::testing::ValuesIn(kLockProblems), CaseName());

// A running supervisor is recognised by the lock that it holds, whatever
// became of its lock file since: deleted, or a /run that is judged
// otherwise now, so that a start would pick the other lock file. The start
// is refused, naming it, and its PID file is left as it is.
struct LockFileChange {
    const char* name;
    void (*before)();  // before the first start
    void (*after)();   // between the two starts
};

void PrintTo(const LockFileChange& tested, std::ostream* out)
{
    *out << tested.name;
}

// Write locks of the test's own on files of /run's file system, newer than
// the supervisor's, so that the kernel's table lists all of them first.
void HoldManyLocksInRun()
{
    for (int i = 0; i < 100; ++i) {
        const int fd = open(("/run/other-" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    }
}

const LockFileChange kLockFileChanges[] = {
    {"LockFileDeleted", [] {}, [] { unlink(kLockFile); }},
    // Both lock files: only the kernel's table names the supervisor then.
    {"BothLockFilesDeletedBehindAHundredOtherLocks", [] {}, [] {
         unlink(kLockFile);
         unlink(kQueueLockFile);
         HoldManyLocksInRun();
     }},
    {"RunMadeGroupWritable", [] {}, [] { chmod("/run", 0775); }},
    {"RunMadeSafeAgain", [] { chmod("/run", 0775); }, [] { chmod("/run", 0755); }},
};

class LockFileChangeTest : public SingleInstanceTest, public ::testing::WithParamInterface<LockFileChange> {};

TEST_P(LockFileChangeTest, ARunningSupervisorIsRecognisedByTheLockItHolds)
{
    GetParam().before();
    const pid_t running = StartSupervisorAndWorker();
    ASSERT_GT(running, 0);
    ASSERT_EQ(WaitForPidFile(), running);
    const ino_t pidFile = Inode(kPidFile);
    GetParam().after();

    const LaunchResult second = Launch({});
    EXPECT_TRUE(ExitedWith(second.status, 1));
    EXPECT_EQ(second.stderrText, "ZEVUzizu already running (PID " + std::to_string(running) + ")\n");
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(running));
    EXPECT_EQ(Inode(kPidFile), pidFile);
    EXPECT_EQ(WorkerRuns().size(), 1u) << "a second worker was started";
    EXPECT_EQ(LiveChildren().size(), 1u) << "one supervisor";
    kill(running, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(running), 0));
}

INSTANTIATE_TEST_SUITE_P(Instance, LockFileChangeTest, ::testing::ValuesIn(kLockFileChanges), CaseName());

// Two supervisors that come to hold different lock files, the older held
// by a tracer before it takes any: the younger starts meanwhile and finds
// no other, and the older, let go, must give way to it, though it finds a
// younger one there.
struct HeldStartCase {
    const char* name;
    void (*whileHeld)();  // before the younger starts
    void (*beforeLetGo)();  // once it runs, before the older is let go
};

void PrintTo(const HeldStartCase& tested, std::ostream* out)
{
    *out << tested.name;
}

const HeldStartCase kHeldStarts[] = {
    {"YoungerOnTheQueueLockOlderInRun", [] { chmod("/run", 0775); }, [] { chmod("/run", 0755); }},
    {"YoungerInRunOlderOnTheQueueLock", [] {}, [] { chmod("/run", 0775); }},
    {"YoungerInRunWhoseLockFileIsDeleted", [] {}, [] { unlink(kLockFile); }},
};

class HeldStartTest : public SingleInstanceTest, public ::testing::WithParamInterface<HeldStartCase> {};

TEST_P(HeldStartTest, TheOlderGivesWayToTheYounger)
{
    LaunchOptions traced;
    traced.traced = true;
    const Spawned olderStart = Spawn(traced);
    const pid_t olderLauncher = olderStart.launcher;
    int status = 0;
    ASSERT_EQ(waitpid(olderLauncher, &status, 0), olderLauncher);
    if (!WIFSTOPPED(status)) GTEST_SKIP() << "ptrace is refused here (see kernel.yama.ptrace_scope), status " << status;
    ptrace(PTRACE_SETOPTIONS, olderLauncher, nullptr, PTRACE_O_TRACEFORK);
    pid_t older = 0;
    // Its exec's SIGTRAP, then its fork, whose child starts stopped.
    while (older == 0 && ptrace(PTRACE_CONT, olderLauncher, nullptr, nullptr) == 0 &&
           waitpid(olderLauncher, &status, 0) == olderLauncher && WIFSTOPPED(status)) {
        if (status >> 16 == PTRACE_EVENT_FORK) {
            unsigned long child = 0;
            ptrace(PTRACE_GETEVENTMSG, olderLauncher, nullptr, &child);
            older = static_cast<pid_t>(child);
        }
    }
    ASSERT_GT(older, 0) << "the launcher did not fork, status " << status;
    ptrace(PTRACE_DETACH, olderLauncher, nullptr, nullptr);
    ASSERT_EQ(waitpid(older, &status, __WALL), older);
    ASSERT_TRUE(WIFSTOPPED(status));
    GetParam().whileHeld();

    const pid_t younger = StartSupervisorAndWorker();
    ASSERT_GT(younger, 0);
    ASSERT_EQ(WaitForPidFile(), younger);
    GetParam().beforeLetGo();
    ptrace(PTRACE_DETACH, older, nullptr, nullptr);

    EXPECT_TRUE(ExitedWith(WaitExit(olderLauncher), 1)) << "the older supervisor went on";
    EXPECT_EQ(ReadFile(olderStart.stderrPath), "ZEVUzizu already running (PID " + std::to_string(younger) + ")\n");
    const double deadline = Now() + kWait;
    while (Alive(older) && Now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(Alive(older));
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(younger));
    EXPECT_EQ(WorkerRuns().size(), 1u) << "a second worker was started";
    EXPECT_TRUE(Alive(younger));
    kill(younger, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(younger), 0));
}

INSTANTIATE_TEST_SUITE_P(Instance, HeldStartTest, ::testing::ValuesIn(kHeldStarts), CaseName());

// Another installation of the program, in a mount namespace of its own (a
// container that shares our process ids): its own /opt, with its own copy
// of the program at the same path, and a /run and a queue directory that
// hold no lock, so that its PID file alone can tell; that file names our
// supervisor, as one left by a power loss may. A process that runs a file
// at the same path is not one of that installation's, and it starts.
TEST_F(SingleInstanceTest, AnotherInstallationInAnotherMountNamespaceRunsItsOwn)
{
    // Ours runs from the same path, as each installation's does.
    ASSERT_TRUE(CopyBuiltProgram("/opt/velmorand/bin/zevuzizu-watchdog"));
    LaunchOptions options;
    options.program = "/opt/velmorand/bin/zevuzizu-watchdog";
    const pid_t ours = StartSupervisorAndWorker(options);
    ASSERT_GT(ours, 0);
    const std::string program = ReadFile(BuiltProgram("zevuzizu-watchdog"));
    const std::string worker = ReadFile(kWorkerPath);
    LaunchOptions other;
    other.program = "/opt/velmorand/bin/zevuzizu-watchdog";
    other.plan = "hold";
    other.env = {"WORKER_LOG=/dev/other-worker-log"};
    other.beforeExec = [&] {
        const auto tmpfs = [](const char* path, unsigned long flags) {
            if (mount("tmpfs", path, "tmpfs", flags, "mode=0755") != 0) _exit(91);
        };
        if (unshare(CLONE_NEWNS) != 0) _exit(91);
        tmpfs("/run", MS_RDONLY);
        tmpfs("/opt", 0);
        for (const char* dir : {"/opt/velmorand", "/opt/velmorand/bin", "/opt/velmorand/queue"}) mkdir(dir, 0755);
        mkdir("/dev/other-worker-log", 0777);
        if (!WriteFile("/opt/velmorand/bin/zevuzizu-watchdog", program, 0755) || !WriteFile(kWorkerPath, worker, 0755)) {
            _exit(91);
        }
        tmpfs("/opt/velmorand/queue", 0);
        if (!WriteFile(kPidFile, std::to_string(ours))) _exit(91);
        if (mount(nullptr, "/opt/velmorand/queue", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) _exit(91);
    };
    const LaunchResult launched = Launch(other);
    EXPECT_TRUE(ExitedWith(launched.status, 0)) << launched.stderrText;
    // Its /run and queue are read-only: it says so, as it goes on.
    EXPECT_EQ(launched.stderrText,
              "Cannot lock ZEVUzizu lock file /run/zevuzizu-watchdog.lock: Read-only file system; using "
              "/opt/velmorand/queue/pid.lock, which any account that can write /opt/velmorand/queue can hold\n"
              "Cannot lock ZEVUzizu lock file /opt/velmorand/queue/pid.lock: Read-only file system\n"
              "Cannot write ZEVUzizu PID file /opt/velmorand/queue/pid: Read-only file system\n");
    ASSERT_GT(launched.supervisor, 0);
    EXPECT_TRUE(WaitUntil([] { return Exists("/dev/other-worker-log/run-1"); })) << "its worker did not start";
    EXPECT_TRUE(Alive(ours));
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(ours));
    EXPECT_EQ(WorkerRuns().size(), 1u);
    for (const pid_t supervisor : {launched.supervisor, ours}) {
        kill(supervisor, SIGTERM);
        EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
    }
}

constexpr const char* kWaitingElsewhere =
    "ZEVUzizu worker of an earlier supervisor still runs, as /opt/velmorand/queue/worker.lock tells; waiting for it to end";

// Two containers, each with a PID namespace and a /run of its own, that
// share the queue directory, as two that mount one queue volume do: the
// queue is the unit, and its lock, which only root can have taken, tells
// each that the other runs, though neither can name the other's
// supervisor. Started together or one after the other, one worker runs at
// a time, and neither's start or stop takes the PID file of the other.
class SharedQueueTest : public SingleInstanceTest {
protected:
    void SetUp() override
    {
        SingleInstanceTest::SetUp();
        if (IsSkipped()) return;
        ZW_REQUIRE_PID_NAMESPACE();
    }

    // A container's options: the launcher as its first process, with a
    // /run of its own.
    static LaunchOptions Container()
    {
        LaunchOptions options;
        options.plan = "int=exit,hold";
        options.pidNamespace = true;
        options.beforeExec = [] {
            if (unshare(CLONE_NEWNS) != 0 || mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) _exit(91);
        };
        return options;
    }

    // Expects the container whose first process is `init` to have been
    // refused, as one whose queue runs already.
    static void ExpectRefused(pid_t init, const std::string& stderrPath)
    {
        EXPECT_TRUE(ExitedWith(WaitExit(init), 1));
        EXPECT_EQ(ReadFile(stderrPath), "ZEVUzizu already running\n");
    }

    // Of two containers started together, expects one to run the queue's
    // one worker and the other to have been refused; *ppRunning names the
    // one that runs.
    static void ExpectOneRunsTheOtherRefused(const Spawned& first, const Spawned& second, const Spawned** ppRunning)
    {
        ASSERT_EQ(WaitForRuns(1).size(), 1u);
        const std::optional<int> firstEnd = WaitExit(first.launcher, 2.0);
        const std::optional<int> secondEnd = WaitExit(second.launcher, firstEnd ? 1.0 : kWait);
        ASSERT_NE(firstEnd.has_value(), secondEnd.has_value()) << "both ended, or neither did";
        *ppRunning = firstEnd ? &second : &first;
        EXPECT_TRUE(ExitedWith(firstEnd ? firstEnd : secondEnd, 1));
        EXPECT_EQ(ReadFile((firstEnd ? first : second).stderrPath), "ZEVUzizu already running\n");
    }

    // A container whose supervisor is killed while its worker shuts down,
    // for as long as the test lets it, and another one started then on the
    // same queue, which says that it waits for that worker.
    static void StartSecondWhileTheFirstsWorkerShutsDown(const std::string& plan, Spawned* pFirst, Spawned* pSecond)
    {
        LaunchOptions options = Container();
        options.plan = plan;
        *pFirst = Spawn(options);
        ASSERT_EQ(WaitForRuns(1).size(), 1u) << ReadFile(pFirst->stderrPath);
        ASSERT_TRUE(SignalFound(OuterPid(pFirst->launcher, 2), SIGKILL));
        ASSERT_TRUE(WaitUntil([] { return WorkerRuns()[0].sigints == 1; })) << "the worker was not asked";
        *pSecond = Spawn(Container());
        ASSERT_TRUE(WaitForLog(kWaitingElsewhere).has_value()) << ReadFile(pSecond->stderrPath);
    }
};

TEST_F(SharedQueueTest, OneWorkerAtATimeAndEachKeepsItsOwnPidFile)
{
    // Started together: whichever takes the queue's lock first runs.
    int barrier[2];
    ASSERT_EQ(pipe2(barrier, O_CLOEXEC), 0);
    const Spawned first = Spawn(Container(), barrier[0]);
    const Spawned second = Spawn(Container(), barrier[0]);
    close(barrier[0]);
    ASSERT_EQ(write(barrier[1], "gg", 2), 2);
    close(barrier[1]);
    const Spawned* pRunning = nullptr;
    ExpectOneRunsTheOtherRefused(first, second, &pRunning);
    if (HasFatalFailure()) return;
    const Spawned& running = *pRunning;
    EXPECT_EQ(ReadFile(kPidFile), "2");
    const ino_t pidFile = Inode(kPidFile);

    // One more, while it runs.
    const Spawned late = Spawn(Container());
    ExpectRefused(late.launcher, late.stderrPath);
    EXPECT_EQ(Inode(kPidFile), pidFile) << "a refused start replaced the PID file";
    EXPECT_EQ(ReadFile(kPidFile), "2");
    EXPECT_EQ(WorkerRuns().size(), 1u) << "two workers serve the queue";

    // Once it has stopped, another container's runs.
    kill(running.launcher, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(running.launcher), 0));
    EXPECT_FALSE(Exists(kPidFile));
    const Spawned next = Spawn(Container());
    ASSERT_EQ(WaitForRuns(2).size(), 2u) << ReadFile(next.stderrPath);
    EXPECT_TRUE(WorkerRuns()[0].ended);
    EXPECT_GE(WorkerRuns()[1].start, WorkerRuns()[0].stop);
    EXPECT_EQ(ReadFile(kPidFile), "2");
    kill(next.launcher, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(next.launcher), 0));
}

// A container's launcher held while it judges a stale PID file, holding
// its read locks, as the other container starts: the other's supervisor
// waits for those locks, and once the first launcher goes on, one
// supervisor runs, one worker, and its PID file is left in place.
TEST_F(SharedQueueTest, ASecondContainerThatStartsWhileTheFirstJudgesThePidFileRunsOneWorker)
{
    ASSERT_TRUE(WriteFile(kPidFile, "999999"));
    LaunchOptions held = Container();
    held.holdLaunch = true;
    held.holdAtPidFileDeletion = true;
    const Spawned first = Spawn(held);
    ASSERT_TRUE(AwaitHeldLaunch()) << "the launcher was not held: " << ReadFile(first.stderrPath);
    const Spawned second = Spawn(Container());
    usleep(300 * 1000);
    EXPECT_TRUE(WorkerRuns().empty()) << "a supervisor started while a launcher judged the PID file";
    ReleaseHeldLaunch();

    const Spawned* pRunning = nullptr;
    ExpectOneRunsTheOtherRefused(first, second, &pRunning);
    if (HasFatalFailure()) return;
    EXPECT_EQ(ReadFile(kPidFile), "2") << "the running supervisor's PID file is gone";
    EXPECT_EQ(WorkerRuns().size(), 1u);
    kill(pRunning->launcher, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(pRunning->launcher), 0));
}

// A container's supervisor killed (the OOM killer's SIGKILL) while its
// worker shuts down: the other container, started meanwhile, cannot see
// that worker, which no record of its /run names, but its launcher holds
// the queue's worker lock until the worker has ended. The other container's
// supervisor waits for that, saying so, and starts its worker after; a
// stop during the wait ends it at once, with no worker started.
TEST_F(SharedQueueTest, AKilledSupervisorsWorkerIsWaitedForByTheOtherContainer)
{
    Spawned first;
    Spawned second;
    StartSecondWhileTheFirstsWorkerShutsDown("int=graceful,shutdown=release,hold;hold", &first, &second);
    if (HasFatalFailure()) return;
    usleep(500 * 1000);
    EXPECT_EQ(WorkerRuns().size(), 1u) << "two workers serve the queue";
    EXPECT_EQ(ReadFile(kPidFile), "2");

    ASSERT_TRUE(WriteFile(std::string(kWorkerLog) + "/release", ""));
    EXPECT_TRUE(ExitedWith(WaitExit(first.launcher), 1)) << "a killed supervisor is a failure";
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u) << ReadFile(second.stderrPath);
    EXPECT_TRUE(runs[0].ended);
    EXPECT_GE(runs[1].start, runs[0].stop);
    EXPECT_EQ(runs[0].sigints, 1);
    EXPECT_EQ(runs[0].Field("end"), "exit 0");
    kill(second.launcher, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(second.launcher), 0));
}

TEST_F(SharedQueueTest, AStopWhileItWaitsForTheOtherContainersWorkerEndsIt)
{
    Spawned first;
    Spawned second;
    StartSecondWhileTheFirstsWorkerShutsDown("int=graceful,shutdown=release,hold", &first, &second);
    if (HasFatalFailure()) return;
    kill(second.launcher, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(second.launcher), 0)) << ReadFile(second.stderrPath);
    EXPECT_EQ(WorkerRuns().size(), 1u);
    EXPECT_EQ(WorkerRuns()[0].sigints, 1) << "a stop reached the other container's worker";

    ASSERT_TRUE(WriteFile(std::string(kWorkerLog) + "/release", ""));
    EXPECT_TRUE(ExitedWith(WaitExit(first.launcher), 1));
}

// The queue directory is the server account's: a file of its own in place
// of the lock file there, and a lock of that account's on it, read or
// write, delays no start. The supervisor sleeps in its start only to wait
// for a launcher's read lock: a sleep kills it here. Only where the test
// can be another account (root of the machine).
struct ForeignQueueLockCase {
    const char* name;
    short type;
};

void PrintTo(const ForeignQueueLockCase& tested, std::ostream* out)
{
    *out << tested.name;
}

std::vector<ForeignQueueLockCase> ForeignQueueLockCasesHere()
{
    if (geteuid() != 0) {
        LeaveOut("Queue/ForeignQueueLockTest", "only root of the machine can own a file as another account here");
        return {};
    }
    return {{"ReadLock", F_RDLCK}, {"WriteLock", F_WRLCK}};
}

class ForeignQueueLockTest : public SingleInstanceTest, public ::testing::WithParamInterface<ForeignQueueLockCase> {};

TEST_P(ForeignQueueLockTest, DelaysNoStart)
{
    constexpr uid_t account = 65534;
    unlink(kQueueLockFile);
    ASSERT_TRUE(WriteFile(kQueueLockFile, "", 0644));
    ASSERT_EQ(chown(kQueueLockFile, account, account), 0);
    const pid_t holder = HoldLockAs(account, kQueueLockFile, GetParam().type);
    ASSERT_GT(holder, 0) << "the account could not lock its file";

    LaunchOptions options;
#ifdef SYS_clock_nanosleep_time64
    options.killAtSyscall = SYS_clock_nanosleep_time64;
#else
    options.killAtSyscall = SYS_clock_nanosleep;
#endif
    const LaunchResult launched = Launch(options);
    EXPECT_TRUE(ExitedWith(launched.status, 0)) << launched.stderrText;
    ASSERT_GT(launched.supervisor, 0);
    ASSERT_EQ(WaitForRuns(1).size(), 1u);
    EXPECT_EQ(WorkerRuns()[0].Field("ppid"), std::to_string(launched.supervisor));
    kill(launched.supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(launched.supervisor), 0));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Queue, ForeignQueueLockTest, ::testing::ValuesIn(ForeignQueueLockCasesHere()), CaseName());
// No case at all where the test cannot be another account.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ForeignQueueLockTest);

}  // namespace
}  // namespace harness
