// The supervisor's state at a glance (--status): what it says through a
// worker's life, after the supervisor is gone, and what it makes of a state
// file that it did not write.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {
namespace {

constexpr const char* kStateFile = "/run/zevuzizu-watchdog.state";
constexpr const char* kName = "zevuzizu-watchdog";

struct Status {
    int code = -1;
    std::string line;
};

// Asks --status; as `uid`, through a copy of the program that any account
// can run (the build tree may be closed to others, as a builder's is).
Status AskStatus(uid_t uid = static_cast<uid_t>(-1))
{
    LaunchOptions options;
    options.args = {"--status"};
    if (uid != static_cast<uid_t>(-1)) {
        options.uid = uid;
        options.program = "/opt/velmorand/bin/zevuzizu-watchdog";
        EXPECT_TRUE(Exists(options.program) || CopyBuiltProgram(options.program));
    }
    const LaunchResult asked = Launch(options);
    EXPECT_EQ(asked.stderrText, "");
    return {WIFEXITED(asked.status) ? WEXITSTATUS(asked.status) : -1, asked.stdoutText};
}

// A line's durations ("for 12 s") are left out of what is compared: the
// expected line says "for N s".
bool SameButForDurations(const std::string& line, const std::string& expected)
{
    std::string pattern;
    for (std::size_t at = 0; at < expected.size(); ++at) {
        if (expected.compare(at, 9, "for N s; ") == 0) {
            pattern += "for # s; ";
            at += 8;
        } else if (expected[at] == '#') {
            return false;
        } else {
            pattern += expected[at];
        }
    }
    return MatchesWithNumbers(line, pattern);
}

// Waits until --status says `line`, durations aside, with `code`.
::testing::AssertionResult StatusBecomes(int code, const std::string& line)
{
    Status last;
    const bool seen = WaitUntil([&] {
        last = AskStatus();
        return last.code == code && SameButForDurations(last.line, line + "\n");
    });
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << last.code << ": " << last.line;
}

pid_t WorkerPid(std::size_t run)
{
    const auto runs = WaitForRuns(run);
    return runs.size() < run ? 0 : static_cast<pid_t>(std::stoi(runs[run - 1].Field("pid")));
}

std::string Running(pid_t supervisor, const std::string& what)
{
    return std::string(kName) + " is running (PID " + std::to_string(supervisor) + "): " + what;
}

std::string Pid(pid_t pid)
{
    return std::to_string(pid);
}

class StatusTest : public SandboxTest {};

// One supervisor's life: a start, a restart by SIGHUP, the pause after it,
// a crash and its pause, the next worker, a stop and the end.
TEST_F(StatusTest, NamesTheWorkerItsStateAndTheCountsAtEachChange)
{
    LaunchOptions options;
    options.plan = "int=exit,hold;kill=SEGV;int=graceful,shutdown=3000,hold";
    const pid_t supervisor = StartSupervisorAndWorker(options);
    ASSERT_GT(supervisor, 0);
    EXPECT_TRUE(StatusBecomes(0, Running(supervisor, "running worker PID " + Pid(WorkerPid(1)) +
                                                         ", for N s; 1 worker started, 0 short runs in a row")));
    struct stat file = {};
    ASSERT_EQ(stat(kStateFile, &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0644u) << "any account may read it";
    if (CanTakeAnotherUser()) {
        const Status asked = AskStatus(1234);
        EXPECT_EQ(asked.code, 0) << asked.line;
        EXPECT_EQ(asked.line.rfind(Running(supervisor, "running worker PID"), 0), 0u) << asked.line;
    }

    kill(supervisor, SIGHUP);
    EXPECT_TRUE(StatusBecomes(0, Running(supervisor, "pausing 5 s after a short run, for N s; 1 worker started, "
                                                     "0 short runs in a row; the last one exited with status 0 "
                                                     "after a restart request")));
    // The second worker crashes at once: a short run that counts.
    EXPECT_TRUE(StatusBecomes(0, Running(supervisor, "pausing 5 s after a short run, for N s; 2 workers started, "
                                                     "1 short run in a row; the last one was killed by signal 11 "
                                                     "(SIGSEGV)")));
    const pid_t third = WorkerPid(3);
    ASSERT_GT(third, 0);
    EXPECT_TRUE(StatusBecomes(0, Running(supervisor, "running worker PID " + Pid(third) +
                                                         ", for N s; 3 workers started, 1 short run in a row; the "
                                                         "last one was killed by signal 11 (SIGSEGV)")));

    kill(supervisor, SIGTERM);
    EXPECT_TRUE(StatusBecomes(0, Running(supervisor, "stopping worker PID " + Pid(third) +
                                                         ", for N s; 3 workers started, 1 short run in a row; the "
                                                         "last one was killed by signal 11 (SIGSEGV)")));
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
    // The run that a stop ended short counts, as any short run that no
    // restart asked for.
    EXPECT_TRUE(StatusBecomes(3, std::string(kName) + " is not running; its last supervisor (PID " + Pid(supervisor) +
                                     ") stopped; 3 workers started, 2 short runs in a row; the last one exited with "
                                     "status 0 after a stop request"));
}

// A killed supervisor's state is never shown as current; the next one
// shows its wait for the worker that the killed one left.
TEST_F(StatusTest, AKilledSupervisorReadsAsNotRunningAndTheNextShowsItsWait)
{
    LaunchOptions options;
    options.plan = "int=graceful,shutdown=4000,hold;hold";
    const pid_t killed = StartSupervisorAndWorker(options);
    ASSERT_GT(killed, 0);
    const pid_t earlier = WorkerPid(1);
    kill(killed, SIGKILL);
    ASSERT_TRUE(WaitExit(killed).has_value());
    // The worker shuts down, asked by the kernel: it is named, as the one
    // that the next start waits for.
    const Status left = AskStatus();
    EXPECT_EQ(left.code, 3);
    EXPECT_EQ(left.line, std::string(kName) + " is not running; its last supervisor (PID " + Pid(killed) +
                             ") was killed or the machine went down while running worker PID " + Pid(earlier) +
                             "; 1 worker started, 0 short runs in a row; worker PID " + Pid(earlier) +
                             " still runs without a supervisor\n");

    const pid_t next = StartSupervisor(options);
    ASSERT_GT(next, 0);
    EXPECT_TRUE(StatusBecomes(0, Running(next, "waiting for worker PID " + Pid(earlier) +
                                                   " of an earlier supervisor to end, for N s; 0 workers started, "
                                                   "0 short runs in a row")));
    const pid_t second = WorkerPid(2);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(StatusBecomes(0, Running(next, "running worker PID " + Pid(second) +
                                                   ", for N s; 1 worker started, 0 short runs in a row")));
    kill(next, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(next), 0));
}

// A record as a supervisor lays it out, naming `supervisor`.
std::string Record(const std::string& boot, pid_t supervisor, const std::string& start)
{
    std::string record = "zevuzizu-state-1 " + boot + " " + Pid(supervisor) + " " + start +
                         " running 4242 0 7 2 exit 1 unasked";
    record.resize(159, ' ');
    return record + "\n";
}

// A supervisor runs where it holds the lock, as the launcher judges it;
// the state is shown as its own only where it names that process, begun
// when it did: this test's own process stands in. A boot id that reads
// otherwise than it did for the supervisor (a container's manager may show
// one of its own) does not matter then. A record whose supervisor holds no
// lock is the last one's, however alive its process looks.
enum class Shown { kCurrent, kEarlierSupervisors, kNotRunning };

struct IdentityCase {
    const char* name;
    bool sameBoot;
    bool sameStart;
    bool holdsLock;
    Shown shown;
};

const IdentityCase kIdentities[] = {
    {"ThisBootAndThisProcessWithoutTheLock", true, true, false, Shown::kNotRunning},
    {"AnotherProcessWithItsId", true, false, false, Shown::kNotRunning},
    {"AnEarlierBoot", false, true, false, Shown::kNotRunning},
    {"ThisProcessThatHoldsTheLock", true, true, true, Shown::kCurrent},
    {"AnotherBootIdButItHoldsTheLock", false, true, true, Shown::kCurrent},
    {"AnotherProcessWithItsIdThatHoldsTheLock", false, false, true, Shown::kEarlierSupervisors},
};

void PrintTo(const IdentityCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class RecordIdentityTest : public SandboxTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(RecordIdentityTest, TellsWhetherItsSupervisorRuns)
{
    const IdentityCase& tested = GetParam();
    const std::string start = StartTime(getpid());
    ASSERT_FALSE(start.empty());
    const std::string boot = tested.sameBoot ? BootId() : "00000000-0000-4000-8000-000000000000";
    const std::string startShown = tested.sameStart ? start : std::to_string(std::stoull(start) + 1);
    ASSERT_TRUE(WriteFile(kStateFile, Record(boot, getpid(), startShown)));
    const int lock = tested.holdsLock ? HoldLock(kLockFile, F_WRLCK) : -1;
    ASSERT_EQ(tested.holdsLock, lock >= 0);
    const Status asked = AskStatus();
    if (lock >= 0) close(lock);
    EXPECT_EQ(asked.code, tested.shown == Shown::kNotRunning ? 3 : 0) << asked.line;
    const std::string counts = "; 7 workers started, 2 short runs in a row; the last one exited with status 1\n";
    switch (tested.shown) {
    case Shown::kCurrent:
        EXPECT_TRUE(SameButForDurations(asked.line, Running(getpid(), "running worker PID 4242, for N s" + counts)))
            << asked.line;
        break;
    case Shown::kEarlierSupervisors:
        EXPECT_EQ(asked.line, std::string(kName) + " is running (PID " + Pid(getpid()) + "); the state in " +
                                  kStateFile + " is an earlier supervisor's\n");
        break;
    case Shown::kNotRunning:
        EXPECT_EQ(asked.line, std::string(kName) + " is not running; its last supervisor (PID " + Pid(getpid()) +
                                  ") was killed or the machine went down while running worker PID 4242" + counts);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Record, RecordIdentityTest, ::testing::ValuesIn(kIdentities), CaseName());

// What may lie at the state file's path: each is refused with a line
// saying why, never followed, read in full or waited on; and a supervisor
// that finds one there supervises all the same, and says why it keeps no
// state, where the path holds no plain file that it can replace.
struct HostileCase {
    const char* name;
    bool (*make)();
    const char* why;          // as --status says it
    bool supervisorKeepsOff;  // the supervisor leaves it as it is
    bool needsAnotherUser;    // a file that another account owns
};

bool MakeLink()
{
    return WriteFile("/run/elsewhere", Record(BootId(), getpid(), StartTime(getpid()))) &&
           symlink("/run/elsewhere", kStateFile) == 0;
}

bool MakeFifo()
{
    return mkfifo(kStateFile, 0644) == 0;
}

bool MakeDirectory()
{
    return mkdir(kStateFile, 0755) == 0;
}

bool MakeHugeFile()
{
    std::string huge;
    for (int copy = 0; copy < 8192; ++copy) huge += Record(BootId(), getpid(), StartTime(getpid()));
    return WriteFile(kStateFile, huge);
}

bool MakeGarbage()
{
    return WriteFile(kStateFile, std::string(159, 'x') + "\n");
}

bool MakeSecondName()
{
    return WriteFile("/run/elsewhere", Record(BootId(), getpid(), StartTime(getpid()))) &&
           link("/run/elsewhere", kStateFile) == 0;
}

// A record that reads as current, but that another account owns: it tells
// nothing of root's supervisor.
bool MakeForeignFile()
{
    return WriteFile(kStateFile, Record(BootId(), getpid(), StartTime(getpid()))) && chown(kStateFile, 1234, 1234) == 0;
}

const HostileCase kHostile[] = {
    {"SymbolicLink", MakeLink, "is a symbolic link", true, false},
    {"Fifo", MakeFifo, "is not a regular file", true, false},
    {"Directory", MakeDirectory, "is not a regular file", true, false},
    {"SecondNameOfAnotherFile", MakeSecondName, "has more than one name", true, false},
    {"HugeFile", MakeHugeFile, "holds no state record", false, false},
    {"Garbage", MakeGarbage, "holds no state record", false, false},
    {"AnotherAccountsFile", MakeForeignFile, "belongs to another account", false, true},
};

// Where no other account can own a file (a user namespace that maps one
// user), its case is not run.
std::vector<HostileCase> HostileCasesHere()
{
    std::vector<HostileCase> cases;
    for (const auto& tested : kHostile) {
        if (!tested.needsAnotherUser || CanTakeAnotherUser()) cases.push_back(tested);
    }
    return cases;
}

void PrintTo(const HostileCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class HostileStateFileTest : public SandboxTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileStateFileTest, IsRefusedWithAClearLine)
{
    const HostileCase& tested = GetParam();
    ASSERT_TRUE(tested.make());
    // No supervisor holds the lock: none runs, and the state says nothing.
    const Status asked = AskStatus();
    EXPECT_EQ(asked.code, 3);
    EXPECT_EQ(asked.line, std::string(kName) + " is not running; state file " + kStateFile + " " + tested.why + "\n");

    struct stat before = {};
    ASSERT_EQ(lstat(kStateFile, &before), 0);
    const pid_t supervisor = StartSupervisorAndWorker();
    ASSERT_GT(supervisor, 0);
    if (tested.supervisorKeepsOff) {
        EXPECT_TRUE(WaitForLog(std::string("Cannot write ZEVUzizu state file ") + kStateFile + ": " + tested.why));
        // It runs, as its lock tells, and why its state cannot be read is said.
        const Status running = AskStatus();
        EXPECT_EQ(running.code, 0);
        EXPECT_EQ(running.line, std::string(kName) + " is running (PID " + Pid(supervisor) +
                                    "); its state cannot be read: state file " + kStateFile + " " + tested.why + "\n");
        struct stat after = {};
        ASSERT_EQ(lstat(kStateFile, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (Exists("/run/elsewhere")) {
            EXPECT_EQ(ReadFile("/run/elsewhere"), Record(BootId(), getpid(), StartTime(getpid())));
        }
    } else {
        EXPECT_TRUE(StatusBecomes(0, Running(supervisor, "running worker PID " + Pid(WorkerPid(1)) +
                                                             ", for N s; 1 worker started, 0 short runs in a row")));
    }
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

INSTANTIATE_TEST_SUITE_P(AtThePath, HostileStateFileTest, ::testing::ValuesIn(HostileCasesHere()), CaseName());

// Where the host hides or refuses what the state needs, --status asks what
// the launcher asks (the locks, the PID file), and never says "not
// running" while a supervisor of the queue runs: with /run read-only (the
// lock beside the PID file, and an earlier supervisor's state left in
// /run), with a /run that any account can write (the lock beside the PID
// file, as in a container run with --user), from an account whose /proc
// hides root's processes (hidepid=2), and from a child PID namespace that
// shares /run, whose ids are not the supervisor's. Each is asked as root
// and, where a process can take another user, as another account. Where
// nothing that it can see tells (another account, in a child PID namespace
// whose lock table leaves root's lock out, with no state kept), it says
// that it cannot tell.
struct HiddenCase {
    const char* name;
    void (*prepareHost)();          // before the supervisor starts
    const char* line;               // '#' for any run of digits; "" for the state's own line
    bool asOtherAccountOnly;        // the case is about another account's view
    bool inChildPidNamespace;       // asked from a PID namespace of its own
    const char* otherAccountsLine;  // where another account is told otherwise, with status 4
};

void LeaveEarlierStateThenMakeRunReadOnly()
{
    ASSERT_TRUE(WriteFile(kStateFile, Record(BootId(), 4243, "1")));
    ASSERT_EQ(mount("/run", "/run", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
}

void MakeRunWritableByAll()
{
    ASSERT_EQ(chmod("/run", 01777), 0);
}

void MakeRunReadOnly()
{
    ASSERT_EQ(mount("/run", "/run", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
}

const HiddenCase kHidden[] = {
    {"RunReadOnly", LeaveEarlierStateThenMakeRunReadOnly,
     "zevuzizu-watchdog is running (PID #); the state in /run/zevuzizu-watchdog.state is an earlier supervisor's\n",
     false, false, nullptr},
    {"RunWritableByAll", MakeRunWritableByAll,
     "zevuzizu-watchdog is running (PID #); it keeps no state in /run/zevuzizu-watchdog.state\n", false, false,
     nullptr},
    {"ProcHidesRootsProcesses", nullptr, "", true, false, nullptr},
    {"ChildPidNamespaceSharingRun", nullptr,
     "zevuzizu-watchdog is running (PID #): running worker PID #, for # s; 1 worker started, 0 short runs in a row\n",
     false, true, nullptr},
    {"ChildPidNamespaceSharingARunReadOnly", MakeRunReadOnly,
     "zevuzizu-watchdog is running (in another PID namespace); it keeps no state in /run/zevuzizu-watchdog.state\n",
     false, true,
     "zevuzizu-watchdog: cannot tell whether it runs: lock file /opt/velmorand/queue/pid.lock: the kernel's lock "
     "table leaves out other PID namespaces' locks\n"},
};

struct HiddenAsked {
    HiddenCase host;
    bool otherAccount;
    std::string name;
};

std::vector<HiddenAsked> HiddenCasesHere()
{
    std::vector<HiddenAsked> cases;
    for (const auto& host : kHidden) {
        if (!host.asOtherAccountOnly) cases.push_back({host, false, std::string(host.name) + "_AskedAsRoot"});
        if (CanTakeAnotherUser()) cases.push_back({host, true, std::string(host.name) + "_AskedByAnotherAccount"});
    }
    return cases;
}

void PrintTo(const HiddenAsked& tested, std::ostream* out)
{
    *out << tested.name;
}

class HiddenHostTest : public SandboxTest, public ::testing::WithParamInterface<HiddenAsked> {};

TEST_P(HiddenHostTest, NeverSaysNotRunningWhileASupervisorRuns)
{
    const HiddenCase& host = GetParam().host;
    if (host.inChildPidNamespace) {
        ZW_REQUIRE_PID_NAMESPACE();
    }
    if (host.prepareHost != nullptr) host.prepareHost();
    if (HasFatalFailure()) return;
    const pid_t supervisor = StartSupervisorAndWorker();
    ASSERT_GT(supervisor, 0);

    LaunchOptions options;
    options.args = {"--status"};
    const bool otherAccount = GetParam().otherAccount;
    if (otherAccount) {
        options.program = "/opt/velmorand/bin/zevuzizu-watchdog";
        ASSERT_TRUE(Exists(options.program) || CopyBuiltProgram(options.program));
    }
    const bool hidePid = std::string(host.name) == "ProcHidesRootsProcesses";
    const bool childPidNamespace = host.inChildPidNamespace;
    // The namespaces and mounts are made as root; the account is taken
    // after, by the process that runs the program.
    options.beforeExec = [hidePid, childPidNamespace, otherAccount] {
        if (hidePid && (unshare(CLONE_NEWNS) != 0 || mount("proc", "/proc", "proc", 0, "hidepid=2") != 0)) _exit(90);
        if (childPidNamespace) {
            if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(90);
            // Only a child enters the PID namespace: it runs the program,
            // with a /proc of its own.
            const pid_t inside = fork();
            if (inside != 0) {
                int status = 0;
                _exit(waitpid(inside, &status, 0) == inside && WIFEXITED(status) ? WEXITSTATUS(status) : 91);
            }
            if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(90);
        }
        constexpr uid_t kAccount = 1234;
        if (otherAccount && (setgroups(0, nullptr) != 0 || setresgid(kAccount, kAccount, kAccount) != 0 ||
                             setresuid(kAccount, kAccount, kAccount) != 0)) {
            _exit(92);
        }
    };
    const LaunchResult asked = Launch(options);
    EXPECT_EQ(asked.stderrText, "");
    ASSERT_TRUE(WIFEXITED(asked.status)) << asked.status;
    const bool toldOtherwise = otherAccount && host.otherAccountsLine != nullptr;
    EXPECT_EQ(WEXITSTATUS(asked.status), toldOtherwise ? 4 : 0) << asked.stdoutText;
    const std::string expected = toldOtherwise       ? host.otherAccountsLine
                                 : host.line[0] != '\0' ? host.line
                                                       : std::string(kName) + " is running (PID " + Pid(supervisor) +
                                                             "): running worker PID " + Pid(WorkerPid(1)) +
                                                             ", for # s; 1 worker started, 0 short runs in a row\n";
    EXPECT_TRUE(MatchesWithNumbers(asked.stdoutText, expected)) << asked.stdoutText;

    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

INSTANTIATE_TEST_SUITE_P(Host, HiddenHostTest, ::testing::ValuesIn(HiddenCasesHere()), CaseName());

// A service manager's socket, as NOTIFY_SOCKET names it: a path, or a name
// in the abstract namespace.
struct NotifyCase {
    const char* name;
    bool abstract;
};

const NotifyCase kNotifySockets[] = {{"AtAPath", false}, {"InTheAbstractNamespace", true}};

void PrintTo(const NotifyCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class ServiceManagerTest : public SandboxTest, public ::testing::WithParamInterface<NotifyCase> {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        address_ = GetParam().abstract ? "@zevuzizu-notify-" + std::to_string(getpid()) : "/run/notify";
        socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un bound = {};
        bound.sun_family = AF_UNIX;
        address_.copy(bound.sun_path, address_.size());
        if (GetParam().abstract) bound.sun_path[0] = '\0';
        ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&bound),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size())),
                  0)
            << std::strerror(errno);
    }
    void TearDown() override
    {
        if (socket_ >= 0) close(socket_);
        SandboxTest::TearDown();
    }
    // The next notification, or "" when none comes.
    std::string Next()
    {
        pollfd ready = {socket_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(kWait * 1000)) != 1) return "";
        char message[512];
        const ssize_t length = recv(socket_, message, sizeof message, 0);
        return length > 0 ? std::string(message, static_cast<std::size_t>(length)) : "";
    }

    std::string address_;
    int socket_ = -1;
};

// The supervisor tells each change, and no worker is told where to speak.
TEST_P(ServiceManagerTest, HearsEachChange)
{
    LaunchOptions options;
    options.env = {"NOTIFY_SOCKET=" + address_};
    options.plan = "int=exit,hold;int=graceful,shutdown=1000,hold";
    const pid_t supervisor = StartSupervisorAndWorker(options);
    ASSERT_GT(supervisor, 0);
    const std::string first = Pid(WorkerPid(1));
    EXPECT_EQ(Next(), "STATUS=running worker PID " + first + "; 1 worker started, 0 short runs in a row");
    EXPECT_EQ(WorkerRuns()[0].Field("notify"), "(unset)");

    kill(supervisor, SIGHUP);
    const std::string restarted = "; the last one exited with status 0 after a restart request";
    EXPECT_EQ(Next(), "STATUS=pausing 5 s after a short run; 1 worker started, 0 short runs in a row" + restarted);
    const std::string second = Pid(WorkerPid(2));
    EXPECT_EQ(Next(), "STATUS=running worker PID " + second + "; 2 workers started, 0 short runs in a row" + restarted);

    kill(supervisor, SIGTERM);
    EXPECT_EQ(Next(), "STATUS=stopping worker PID " + second + "; 2 workers started, 0 short runs in a row" + restarted);
    const std::string stopped = "; 2 workers started, 1 short run in a row; the last one exited with status 0 after "
                                "a stop request";
    EXPECT_EQ(Next(), "STATUS=pausing 5 s after a short run" + stopped);
    EXPECT_EQ(Next(), "STATUS=stopped" + stopped);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

// A service manager takes the supervisor's word only once it has read the
// PID file, which it does when it reaps the launcher: nothing is told
// before, for up to 2 s from the launcher's end.
TEST_P(ServiceManagerTest, TellsNothingBeforeTheLauncherIsReaped)
{
    LaunchOptions options;
    options.env = {"NOTIFY_SOCKET=" + address_};
    const double started = Now();
    const Spawned spawned = Spawn(options);
    ASSERT_GT(spawned.launcher, 0);
    siginfo_t ended = {};
    const auto launcherEnded = [&] {
        ended.si_pid = 0;
        return waitid(P_PID, static_cast<id_t>(spawned.launcher), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               ended.si_pid == spawned.launcher;
    };
    ASSERT_TRUE(WaitUntil(launcherEnded)) << "the launcher did not end";
    const auto runs = WaitForRuns(1);
    ASSERT_EQ(runs.size(), 1U);
    usleep(100 * 1000);
    pollfd ready = {socket_, POLLIN, 0};
    const bool told = poll(&ready, 1, 0) != 0;
    // The supervisor waits 2 s at most, from before the launcher's end: a
    // machine that took longer to get here tells nothing of that wait.
    if (Now() - started < 1.8) {
        EXPECT_FALSE(told) << "told before the launcher was reaped";
    } else {
        std::printf("too slow to look within the supervisor's 2 s: only the line after the reaping is checked\n");
    }
    EXPECT_TRUE(ExitedWith(WaitExit(spawned.launcher), 0));
    EXPECT_EQ(Next(), "STATUS=running worker PID " + runs[0].Field("pid") + "; 1 worker started, 0 short runs in a row");
}

INSTANTIATE_TEST_SUITE_P(Socket, ServiceManagerTest, ::testing::ValuesIn(kNotifySockets), CaseName());

}  // namespace
}  // namespace harness
