// Hosts that do not play along: anything at the PID file's path, local
// users who try to keep the worker from starting, a logger that stops
// reading or goes away, runs that end just either side of the limit.
#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {
namespace {

class HostileHostTest : public SandboxTest {};

constexpr const char* kVictim = "/opt/victim";
constexpr const char* kCannotWrite = "Cannot write ZEVUzizu PID file /opt/velmorand/queue/pid: ";

mode_t ModeOf(const std::string& path)
{
    struct stat status = {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

struct HostilePathCase {
    const char* name;
    void (*plant)();
    const char* reason;
    void (*expectIntact)();
};

void PrintTo(const HostilePathCase& tested, std::ostream* out)
{
    *out << tested.name;
}

const HostilePathCase kHostilePaths[] = {
    {"Fifo", [] { mkfifo(kPidFile, 0644); }, "is not a regular file",
     [] { EXPECT_TRUE(S_ISFIFO(ModeOf(kPidFile))); }},
    {"HardLink",
     [] {
         WriteFile(kVictim, "precious\n");
         link(kVictim, kPidFile);
     },
     "has more than one name", [] { EXPECT_EQ(ReadFile(kVictim), "precious\n") << "the linked file is overwritten"; }},
    {"SymbolicLinkToAFileNamingALiveProcess",
     [] {
         WriteFile(kVictim, std::to_string(getpid()));
         symlink(kVictim, kPidFile);
     },
     "is a symbolic link",
     [] {
         EXPECT_TRUE(S_ISLNK(ModeOf(kPidFile)));
         EXPECT_EQ(ReadFile(kVictim), std::to_string(getpid()));
     }},
    {"Directory", [] { mkdir(kPidFile, 0755); }, "is not a regular file",
     [] { EXPECT_TRUE(S_ISDIR(ModeOf(kPidFile))); }},
};

class HostilePidPathTest : public HostileHostTest, public ::testing::WithParamInterface<HostilePathCase> {};

// Whatever stands at the path names no instance, is never written through,
// and is left alone.
TEST_P(HostilePidPathTest, NamesNoInstanceAndIsLeftAlone)
{
    GetParam().plant();

    const pid_t supervisor = StartSupervisorAndWorker();

    ASSERT_GT(supervisor, 0);
    const auto message = WaitForLog(kCannotWrite + std::string(GetParam().reason));
    ASSERT_TRUE(message.has_value()) << (LogLines().empty() ? "no message" : LogLines()[0].raw);
    EXPECT_EQ(message->priority, kLogErr);
    EXPECT_EQ(message->pid, supervisor);

    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
    GetParam().expectIntact();
}

INSTANTIATE_TEST_SUITE_P(PidPath, HostilePidPathTest, ::testing::ValuesIn(kHostilePaths), CaseName());

// Runs `action` in a child process as `uid` (if not -1) and returns its
// exit status; the child ends at once or stays, holding what it took.
int AsUser(uid_t uid, int (*action)(), bool stay = false)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        if (uid != static_cast<uid_t>(-1) && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) {
            _exit(100);
        }
        const char result = static_cast<char>(action());
        (void)!write(report[1], &result, 1);
        if (stay) {
            for (;;) pause();
        }
        _exit(0);
    }
    close(report[1]);
    char result = 100;
    (void)!read(report[0], &result, 1);
    close(report[0]);
    if (!stay) waitpid(child, nullptr, 0);
    return result;
}

// Locks `path` both ways, as far as this process can open it, and holds
// the locks; returns 0 if it locked it.
int LockBothWays(const char* path)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    const bool writable = fd >= 0;
    if (!writable) fd = open(path, O_RDONLY | O_CLOEXEC);
    struct flock range = {};
    range.l_type = writable ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && fcntl(fd, F_SETLK, &range) == 0 ? 0 : 1;
}

// Every file in the queue directory: a stale PID file and an earlier
// build's lock file.
int LockEveryQueueFile()
{
    return LockBothWays(kPidFile) + LockBothWays(kQueueLockFile);
}

int LockThePidFile()
{
    return LockBothWays(kPidFile);
}

// The same, where the sandbox has one user id and the supervisor's own
// account stands in for the queue's: a write lock of that account's on its
// own lock file beside the PID file means that the queue has its
// supervisor (one in another container holds it so), so only an earlier
// build's kind of lock is taken there.
int LockEveryQueueFileAsThisAccount()
{
    const int fd = open(kQueueLockFile, O_RDWR | O_CLOEXEC);
    return LockBothWays(kPidFile) + (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
}

// A server that runs under its own account is often given the product's
// tree (chown -R): that account owns the queue directory and every file in
// it, and can lock them all. It still cannot keep the worker from
// starting, nor let a second supervisor in.
TEST_F(HostileHostTest, AnAccountThatOwnsTheQueueCannotKeepTheWorkerFromStarting)
{
    const uid_t other = MachineRoot() ? 65534 : static_cast<uid_t>(-1);
    WriteFile(kPidFile, std::to_string(DeadPid()));
    WriteFile(kQueueLockFile, "", 0600);  // left by an earlier build
    if (other != static_cast<uid_t>(-1)) {
        for (const char* path : {"/opt/velmorand/queue", kPidFile, kQueueLockFile}) {
            ASSERT_EQ(chown(path, other, other), 0) << path << ": " << std::strerror(errno);
        }
    }
    // Held until the test ends: before the start, and again after it.
    ASSERT_EQ(AsUser(other, other != static_cast<uid_t>(-1) ? LockEveryQueueFile : LockEveryQueueFileAsThisAccount, true), 0)
        << "the other account could not lock the queue's files";

    const pid_t supervisor = StartSupervisorAndWorker();

    ASSERT_GT(supervisor, 0);
    ASSERT_EQ(WaitForPidFile(), supervisor);
    ASSERT_EQ(AsUser(other, LockThePidFile, true), 0) << "the other account could not lock the new PID file";

    const LaunchResult second = Launch({});

    EXPECT_TRUE(ExitedWith(second.status, 1));
    EXPECT_EQ(second.stderrText, "ZEVUzizu already running (PID " + std::to_string(supervisor) + ")\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(WorkerRuns().size(), 1u);
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
    if (other == static_cast<uid_t>(-1)) {
        std::printf("one user id in this sandbox: the queue's files were locked by the supervisor's own user\n");
        return;
    }
    // Nor can it reach the lock itself.
    EXPECT_EQ(AsUser(other,
                     [] {
                         const int fd = open(kLockFile, O_RDONLY | O_CLOEXEC);
                         const int created = open("/run/zevuzizu-watchdog.lock.new", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                         return fd < 0 && errno == EACCES && created < 0 ? 0 : 1;
                     }),
              0)
        << "another account could open the lock file, or create one beside it";
}

// The account that owns the queue runs its own copy of the program: before
// root's start, it cannot take root's lock in /run, and takes no lock of
// its own instead, so it neither starts nor blocks root's; after it, it
// finds root's supervisor by the kernel's lock table, and touches nothing.
TEST_F(HostileHostTest, AnAccountThatOwnsTheQueueCannotRunItsOwnCopyBesideRoots)
{
    if (!MachineRoot()) {
        std::printf("one user id in this sandbox: no process of another account can be made\n");
        return;
    }
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(chown("/opt/velmorand/queue", kOther, kOther), 0);
    const std::string copy = "/opt/velmorand/bin/zevuzizu-watchdog";
    ASSERT_TRUE(CopyBuiltProgram(copy));
    LaunchOptions account;
    account.uid = kOther;
    account.program = copy;

    const LaunchResult first = Launch(account);

    EXPECT_TRUE(ExitedWith(first.status, 1));
    EXPECT_EQ(first.stderrText, "Cannot start ZEVUzizu supervisor: lock file /run/zevuzizu-watchdog.lock: " +
                                    std::string(std::strerror(EACCES)) + "\n");
    EXPECT_FALSE(Exists(kPidFile));
    EXPECT_FALSE(Exists(kQueueLockFile)) << "the account took a lock of its own";
    if (first.supervisor > 0) {
        EXPECT_TRUE(ExitedWith(WaitExit(first.supervisor), 1));
    }

    const pid_t supervisor = StartSupervisorAndWorker();
    ASSERT_GT(supervisor, 0);
    ASSERT_EQ(WaitForPidFile(), supervisor);
    const ino_t written = Inode(kPidFile);

    const LaunchResult second = Launch(account);

    EXPECT_TRUE(ExitedWith(second.status, 1));
    EXPECT_EQ(second.stderrText, "ZEVUzizu already running (PID " + std::to_string(supervisor) + ")\n");
    EXPECT_EQ(second.supervisor, 0) << "a supervisor was started";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Inode(kPidFile), written);
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(supervisor));
    EXPECT_EQ(WorkerRuns().size(), 1u);
    EXPECT_TRUE(Alive(supervisor));
}

// /run as a symbolic link, as on hosts that keep it elsewhere: judged by
// the directories that it resolves to. The launcher runs in a root of its
// own whose /run is the link, with the machine's programs and the
// sandbox's /opt and /dev.
struct RunLinkCase {
    const char* name;
    mode_t parentMode;  // of /shared, the directory that holds the target
    mode_t targetMode;  // of /shared/run, the target
    bool protectedPlace;
};

void PrintTo(const RunLinkCase& tested, std::ostream* out)
{
    *out << tested.name;
}

const RunLinkCase kRunLinks[] = {
    {"ToAProtectedDirectory", 0755, 0755, true},
    {"ToADirectoryWritableByOthers", 0755, 01777, false},
    {"ThroughADirectoryWritableByOthers", 01777, 0755, false},
};

class RunLinkTest : public HostileHostTest, public ::testing::WithParamInterface<RunLinkCase> {};

// Builds the root at `root`; returns an empty string, or what failed.
std::string BuildRootWithRunLink(const std::string& root, const RunLinkCase& tested)
{
    if (mkdir(root.c_str(), 0755) != 0) return "mkdir " + root;
    for (const char* top : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "etc", "proc", "dev", "opt", "tmp"}) {
        const std::string source = std::string("/") + top;
        const std::string target = root + "/" + top;
        struct stat status = {};
        if (lstat(source.c_str(), &status) != 0) continue;
        if (S_ISLNK(status.st_mode)) {
            char link[4096] = {};
            if (readlink(source.c_str(), link, sizeof link - 1) < 0 || symlink(link, target.c_str()) != 0) {
                return "link " + target;
            }
            continue;
        }
        if (mkdir(target.c_str(), 0755) != 0 || mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return "bind " + target + ": " + std::strerror(errno);
        }
    }
    const std::string shared = root + "/shared";
    if (mkdir(shared.c_str(), 0755) != 0 || chmod(shared.c_str(), tested.parentMode) != 0) return "mkdir " + shared;
    const std::string run = shared + "/run";
    if (mkdir(run.c_str(), 0755) != 0 || chmod(run.c_str(), tested.targetMode) != 0) return "mkdir " + run;
    if (symlink("shared/run", (root + "/run").c_str()) != 0) return "symlink /run";
    return "";
}

TEST_P(RunLinkTest, IsJudgedByWhatItResolvesTo)
{
    const std::string root = "/opt/root";
    const std::string failure = BuildRootWithRunLink(root, GetParam());
    ASSERT_EQ(failure, "");
    const std::string copy = "/opt/zevuzizu-watchdog";
    ASSERT_TRUE(CopyBuiltProgram(copy));
    LaunchOptions options;
    options.root = root;
    options.program = copy;

    const pid_t supervisor = StartSupervisorAndWorker(options);

    ASSERT_GT(supervisor, 0);
    const bool inRun = Exists(root + "/shared/run/zevuzizu-watchdog.lock");
    if (GetParam().protectedPlace) {
        EXPECT_TRUE(inRun) << "the lock in /run was not used";
        EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
    } else {
        EXPECT_FALSE(inRun) << "an unprotected /run was used";
        EXPECT_TRUE(Exists(kQueueLockFile));
        const auto lines = LogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].text.find("is writable by other accounts; using /opt/velmorand/queue/pid.lock"),
                  std::string::npos)
            << lines[0].text;
    }
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

INSTANTIATE_TEST_SUITE_P(Run, RunLinkTest, ::testing::ValuesIn(kRunLinks), CaseName());

struct ModeCase {
    const char* name;
    bool leftWritableByAll;  // a PID file left behind with mode 0666
};

void PrintTo(const ModeCase& tested, std::ostream* out)
{
    *out << tested.name;
}

const ModeCase kModes[] = {{"Created", false}, {"LeftWritableByAll", true}};

class FileModeTest : public HostileHostTest, public ::testing::WithParamInterface<ModeCase> {};

// Whoever may write the PID file chooses the process that a stop by PID
// file signals, as root.
TEST_P(FileModeTest, NoOtherUserMayWriteThePidFileOrOpenTheLock)
{
    if (GetParam().leftWritableByAll) WriteFile(kPidFile, "left\n", 0666);
    LaunchOptions options;
    options.umask = 0;
    const pid_t supervisor = StartSupervisor(options);

    ASSERT_EQ(WaitForPidFile(), supervisor);
    EXPECT_EQ(ModeOf(kPidFile) & 07777, 0644u);
    EXPECT_EQ(ModeOf(kLockFile) & 07777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Umask000, FileModeTest, ::testing::ValuesIn(kModes), CaseName());

TEST_F(HostileHostTest, APidFileThatReplacedOursSurvivesTheExit)
{
    const pid_t supervisor = StartSupervisor("hold");
    ASSERT_EQ(WaitForPidFile(), supervisor);
    ASSERT_EQ(WaitForRuns(1).size(), 1u);
    // Even one that names the same process is another file.
    unlink(kPidFile);
    WriteFile(kPidFile, std::to_string(supervisor));
    const ino_t replacement = Inode(kPidFile);

    kill(supervisor, SIGTERM);

    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
    EXPECT_EQ(Inode(kPidFile), replacement) << "the replacement was deleted";
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(supervisor));
}

TEST_F(HostileHostTest, ALoggerThatStopsReadingDoesNotHoldSupervisionUp)
{
    HangLogger();
    const pid_t supervisor = StartSupervisor("kill=SEGV;hold");

    // The crash's notice cannot be delivered; the pause and the next worker
    // come as ever.
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u) << "supervision is stuck on the logger";
    EXPECT_GE(runs[1].start - runs[0].stop, kPause - kPauseSlack);
    EXPECT_LT(runs[1].start - runs[0].stop, kPause + kAtOnce);

    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor, kAtOnce), 0));
}

TEST_F(HostileHostTest, ALoggerThatRestartsIsReconnected)
{
    const pid_t supervisor = StartSupervisor("kill=SEGV;kill=SEGV;hold");
    ASSERT_TRUE(WaitForLog(kCrash).has_value());

    ASSERT_EQ(RestartLogger(false), "");

    ASSERT_TRUE(WaitForRunEnded(2));
    EXPECT_TRUE(WaitUntil([] { return LogLines().size() == 2; })) << "the second crash went unlogged";
    for (const auto& line : LogLines()) {
        EXPECT_EQ(line.text, kCrash);
        EXPECT_EQ(line.pid, supervisor);
    }
}

TEST_F(HostileHostTest, ALoggerOnAStreamSocketGetsEachMessage)
{
    ASSERT_EQ(RestartLogger(true), "");
    const pid_t supervisor = StartSupervisor("kill=SEGV;kill=SEGV;hold");

    ASSERT_TRUE(WaitUntil([] { return LogLines().size() == 2; }, kWait)) << "messages lost on the stream";
    for (const auto& line : LogLines()) {
        EXPECT_EQ(line.priority, kLogNotice) << line.raw;
        EXPECT_EQ(line.ident, kIdent);
        EXPECT_EQ(line.pid, supervisor);
        EXPECT_EQ(line.text, kCrash);
    }
}

// Timed by whole seconds of the wall clock, a run of 4.6 s spans five
// boundaries more often than not, and would count as long.
TEST_F(HostileHostTest, RunsAreTimedToTheMillisecond)
{
    const pid_t supervisor =
        StartSupervisor("sleep=4600,exit=1;sleep=5200,exit=1;sleep=4600,exit=1;sleep=4600,exit=1;hold");

    const auto runs = WaitForRuns(5, 60);
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_GE(runs[1].start - runs[0].stop, kPause - kPauseSlack) << "4.6 s counted as long";
    EXPECT_LT(runs[2].start - runs[1].stop, kAtOnce) << "5.2 s counted as short";
    EXPECT_GE(runs[3].start - runs[2].stop, kPause - kPauseSlack) << "4.6 s counted as long";
    EXPECT_GE(runs[4].start - runs[3].stop, kPause - kPauseSlack) << "4.6 s counted as long";
    EXPECT_TRUE(Alive(supervisor));
}

// A queue directory on a file system whose inode numbers need more than 32
// bits (an overlay with xino, XFS, btrfs): the PID file is read and written
// there all the same, on every architecture. An overlay whose layers lie on
// two file systems gives its lower layer's files such numbers.
TEST_F(HostileHostTest, APidFileWithAnInodeNumberAbove2To32IsReadAndWritten)
{
    const std::string lower = "/opt/lower", upper = "/opt/upper";
    for (const auto& dir : {lower, upper}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    }
    ASSERT_EQ(mkdir((lower + "/queue").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((upper + "/queue").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((upper + "/work").c_str(), 0755), 0);
    // No number: the launcher leaves it for the supervisor to overwrite.
    ASSERT_TRUE(WriteFile(lower + "/queue/pid", "left by hand\n"));
    const std::string options = "lowerdir=" + lower + "/queue,upperdir=" + upper + "/queue,workdir=" + upper +
                                "/work,xino=on";
    ASSERT_EQ(mount("overlay", "/opt/velmorand/queue", "overlay", 0, options.c_str()), 0) << std::strerror(errno);
    const auto inode = static_cast<unsigned long long>(Inode(kPidFile));
    ASSERT_GT(inode, 0xffffffffULL) << "the overlay gives no inode number above 2^32 here";

    const pid_t supervisor = StartSupervisorAndWorker();
    ASSERT_GT(supervisor, 0);
    EXPECT_EQ(ReadFile(kPidFile), std::to_string(supervisor));
    EXPECT_EQ(static_cast<unsigned long long>(Inode(kPidFile)), inode) << "the file itself was written";
    EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
    EXPECT_FALSE(Exists(kPidFile));
}

}  // namespace
}  // namespace harness
