// A supervisor that dies without stopping (kill -9, the OOM killer, a
// crash): the kernel asks its worker to end, and the next supervisor starts
// no worker beside it while it shuts down, recognising it by its record in
// the lock file, which names one process for good.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace harness {
namespace {

constexpr const char* kWaitingFor = "ZEVUzizu worker (PID %d) of an earlier supervisor still runs; waiting for it to end";

std::string WaitingFor(pid_t worker)
{
    char text[160];
    std::snprintf(text, sizeof text, kWaitingFor, static_cast<int>(worker));
    return text;
}

pid_t WorkerPid(std::size_t run)
{
    const auto runs = WorkerRuns();
    return runs.size() < run ? 0 : static_cast<pid_t>(std::stoi(runs[run - 1].Field("pid")));
}

// A process of the test's own that just lives, until it is killed: it
// ignores the SIGINT that a supervisor sends the worker that it takes it for.
pid_t Bystander()
{
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_IGN);
        for (;;) pause();
    }
    return pid;
}

constexpr uid_t kRoot = static_cast<uid_t>(-1);  // the test's own user: no other is taken
constexpr uid_t kAccount = 65534;
// A copy of the program that the account can run: a builder's tree may be
// closed to it.
constexpr const char* kAccountsProgram = "/opt/velmorand/bin/zevuzizu-watchdog";

// Gives the worker's file a capability (binding low ports), so that a worker
// that an account's supervisor starts gains it at its exec, which is then a
// secure one: the kernel drops the request armed before it. The account
// owns /run and the queue, as where it runs its own installation. The
// sandbox's /opt takes no capability from a file (nosuid): the worker gets
// a file system of its own.
bool MakeTheWorkersExecSecure()
{
    const std::string worker = ReadFile(kWorkerPath);
    if (worker.empty() || mount("tmpfs", "/opt/velmorand/bin", "tmpfs", 0, "mode=0755") != 0 ||
        !WriteFile(kWorkerPath, worker, 0755) || !CopyBuiltProgram(kAccountsProgram)) {
        return false;
    }
    vfs_cap_data capability = {};
    capability.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    capability.data[0].permitted = 1U << CAP_NET_BIND_SERVICE;
    return setxattr(kWorkerPath, "security.capability", &capability, XATTR_CAPS_SZ_2, 0) == 0 &&
           chown("/run", kAccount, kAccount) == 0 && chown("/opt/velmorand/queue", kAccount, kAccount) == 0;
}

bool KilledBy(std::optional<int> status, int signal)
{
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

class SupervisorDeathTest : public SandboxTest {
protected:
    // Starts a supervisor with `plan`, kills it with SIGKILL once its first
    // worker is ready, and returns that worker, which lives on for now.
    // `beforeKill`, if given, runs once the worker runs, before the kill.
    pid_t KillSupervisorUnderWorker(const std::string& plan, void (*beforeKill)() = nullptr, uid_t uid = kRoot)
    {
        LaunchOptions options;
        options.plan = plan;
        if (uid != kRoot) {
            options.uid = uid;
            options.program = kAccountsProgram;
        }
        const pid_t supervisor = StartSupervisorAndWorker(options);
        if (supervisor <= 0) return 0;
        const pid_t worker = WorkerPid(1);
        if (beforeKill != nullptr) beforeKill();
        killedAt_ = Now();
        kill(supervisor, SIGKILL);
        EXPECT_TRUE(KilledBy(WaitExit(supervisor), SIGKILL));
        return worker;
    }

    double killedAt_ = 0;
};

struct EndCase {
    const char* name;
    const char* plan;
    int sigints;       // as the worker recorded them
    bool diesOfSigint; // or exits with 0
};

const EndCase kEnds[] = {
    {"CatchesSigintAndExits", "int=exit,hold", 1, false},
    {"DiesOfSigint", "hold", 0, true},
};

void PrintTo(const EndCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class AskedToEndTest : public SupervisorDeathTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AskedToEndTest, TheWorkerOfAKilledSupervisorIsAskedToEndAtOnce)
{
    const pid_t worker = KillSupervisorUnderWorker(GetParam().plan);
    ASSERT_GT(worker, 0);

    const auto status = WaitExit(worker);
    ASSERT_TRUE(status.has_value()) << "the worker runs on, unasked";
    // Nothing else asks it: no supervisor is started after the kill.
    EXPECT_LT(Now() - killedAt_, kAtOnce) << "the kernel sends the SIGINT as the supervisor ends";
    if (GetParam().diesOfSigint) {
        EXPECT_TRUE(KilledBy(status, SIGINT)) << "status " << *status;
    } else {
        EXPECT_TRUE(ExitedWith(status, 0));
    }
    const auto runs = WorkerRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].sigints, GetParam().sigints);
    EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
}

INSTANTIATE_TEST_SUITE_P(Worker, AskedToEndTest, ::testing::ValuesIn(kEnds), CaseName());

// A worker that takes 5 s to shut down, and a start 0.5 s after the kill:
// the new supervisor is ready while the earlier worker still shuts down,
// but its worker starts only once the earlier one has ended. The worker
// heard the kernel's SIGINT and the new supervisor's, which cannot tell
// whether the kernel asked it.
TEST_F(SupervisorDeathTest, TheNextStartWaitsForTheEarlierWorkerToShutDown)
{
    const std::string plan = "int=graceful,shutdown=5000,hold;hold";
    const pid_t earlier = KillSupervisorUnderWorker(plan);
    ASSERT_GT(earlier, 0);
    usleep(500 * 1000);

    LaunchOptions options;
    options.plan = plan;
    const LaunchResult launched = Launch(options);
    EXPECT_TRUE(ExitedWith(launched.status, 0)) << launched.stderrText;
    EXPECT_EQ(launched.stderrText, "");
    EXPECT_TRUE(Alive(earlier)) << "the launcher waited for the earlier worker";
    const pid_t supervisor = launched.supervisor;
    EXPECT_EQ(WaitForPidFile(), supervisor);

    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_TRUE(runs[0].ended) << "the second worker started while the first still ran";
    EXPECT_GE(runs[1].start, runs[0].stop);
    EXPECT_EQ(runs[0].sigints, 2);
    EXPECT_EQ(runs[0].Field("end"), "exit 0") << "its shutdown was cut short";
    EXPECT_EQ(runs[1].Field("ppid"), std::to_string(supervisor));
    ExpectOnlyLog(supervisor, kLogNotice, WaitingFor(earlier));

    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

// The record outlives what an operator does to one of the files that keep
// it while the supervisor runs: the next start still waits for the worker.
struct FileChangeCase {
    const char* name;
    void (*change)();
};

const FileChangeCase kFileChanges[] = {
    {"LockFileDeleted", [] { unlink(kLockFile); }},
    {"LockFileReplaced", [] {
         unlink(kLockFile);
         WriteFile(kLockFile, "", 0600);
     }},
    {"RecordFileDeleted", [] { unlink(kRecordFile); }},
};

void PrintTo(const FileChangeCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class FileChangeTest : public SupervisorDeathTest, public ::testing::WithParamInterface<FileChangeCase> {};

TEST_P(FileChangeTest, TheNextStartStillWaitsForTheEarlierWorker)
{
    const std::string plan = "int=graceful,shutdown=3000,hold;hold";
    const pid_t earlier = KillSupervisorUnderWorker(plan, GetParam().change);
    ASSERT_GT(earlier, 0);

    LaunchOptions options;
    options.plan = plan;
    const LaunchResult launched = Launch(options);
    EXPECT_TRUE(ExitedWith(launched.status, 0)) << launched.stderrText;
    const pid_t supervisor = launched.supervisor;
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_TRUE(runs[0].ended) << "the second worker started while the first still ran";
    EXPECT_GE(runs[1].start, runs[0].stop);
    ExpectOnlyLog(supervisor, kLogNotice, WaitingFor(earlier));
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

INSTANTIATE_TEST_SUITE_P(Record, FileChangeTest, ::testing::ValuesIn(kFileChanges), CaseName());

// A server whose main thread has returned while another thread shuts down:
// its leader is a zombie, but the process runs until its last thread ends,
// and the next start waits for that.
TEST_F(SupervisorDeathTest, AnEarlierWorkerRunsUntilItsLastThreadEnds)
{
    const pid_t earlier = KillSupervisorUnderWorker("int=count,leaderexits=3000;hold");
    ASSERT_GT(earlier, 0);
    ASSERT_TRUE(WaitUntil([&] { return !Alive(earlier); })) << "the main thread did not end";

    LaunchOptions options;
    options.plan = "hold";
    const LaunchResult launched = Launch(options);
    EXPECT_TRUE(ExitedWith(launched.status, 0)) << launched.stderrText;
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_TRUE(runs[0].ended);
    EXPECT_GE(runs[1].start, runs[0].stop) << "the second worker started while the first one's thread still ran";
    ExpectOnlyLog(launched.supervisor, kLogNotice, WaitingFor(earlier));

    kill(launched.supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(launched.supervisor), 0));
}

// An earlier worker that ignores SIGINT and never ends keeps the next
// supervisor waiting, as long as it runs: it is never killed for it, and
// never joined by a second worker. A restart asks it again, in vain.
TEST_F(SupervisorDeathTest, AnEarlierWorkerThatNeverEndsIsWaitedForUntilItEnds)
{
    const pid_t earlier = KillSupervisorUnderWorker("int=ignore,hold;hold");
    ASSERT_GT(earlier, 0);

    LaunchOptions options;
    options.plan = "int=ignore,hold;hold";
    const pid_t supervisor = StartSupervisor(options);
    ASSERT_TRUE(WaitForLog(WaitingFor(earlier)).has_value());
    sleep(2);
    kill(supervisor, SIGHUP);  // asks it, which it ignores: the wait goes on
    sleep(1);
    EXPECT_EQ(WorkerRuns().size(), 1u) << "a second worker runs beside the first";
    EXPECT_TRUE(Alive(earlier));
    EXPECT_TRUE(Alive(supervisor));
    EXPECT_EQ(WaitForPidFile(), supervisor);

    kill(earlier, SIGKILL);
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].Field("ppid"), std::to_string(supervisor));
    ExpectOnlyLog(supervisor, kLogNotice, WaitingFor(earlier));
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

// A stop during the wait is a stop of that worker too: it is forwarded, and
// the supervisor ends, starting no worker, once that worker has ended.
TEST_F(SupervisorDeathTest, AStopDuringTheWaitIsForwardedAndEndsWithTheEarlierWorker)
{
    // It counts each SIGINT, and never ends by itself.
    const pid_t earlier = KillSupervisorUnderWorker("int=count,hold");
    ASSERT_GT(earlier, 0);

    const pid_t supervisor = StartSupervisor("hold");
    ASSERT_TRUE(WaitForLog(WaitingFor(earlier)).has_value());
    // The kernel's SIGINT and the supervisor's, which the kernel delivers as
    // one where the second comes while the first still waits.
    EXPECT_TRUE(WaitUntil([] { return WorkerRuns()[0].sigints >= 1; }));
    usleep(300 * 1000);
    const int heard = WorkerRuns()[0].sigints;
    EXPECT_LE(heard, 2);
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return WorkerRuns()[0].sigints == heard + 1; })) << "the stop was not forwarded";
    EXPECT_FALSE(WaitExit(supervisor, 1.0).has_value()) << "the supervisor ended while the earlier worker ran";
    EXPECT_TRUE(Alive(earlier)) << "the supervisor never kills a worker";

    kill(earlier, SIGKILL);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
    EXPECT_FALSE(Exists(kPidFile));
    EXPECT_EQ(WorkerRuns().size(), 1u) << "a worker was started after the stop";
}

// A worker that ignored SIGINT as its supervisor died threw the kernel's
// away: once it listens, a restart asks it, and the next worker follows.
TEST_F(SupervisorDeathTest, AnEarlierWorkerThatWasDeafToTheKernelIsAskedByARestart)
{
    const pid_t earlier = KillSupervisorUnderWorker("deaf=2500,int=exit,hold;hold");
    ASSERT_GT(earlier, 0);
    const pid_t supervisor = StartSupervisor("hold");
    ASSERT_TRUE(WaitForLog(WaitingFor(earlier)).has_value());
    ASSERT_TRUE(WaitUntil([] { return WorkerRuns()[0].fields.count("listening") != 0; }));

    kill(supervisor, SIGHUP);
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u) << "the restart did not reach the earlier worker";
    EXPECT_EQ(runs[0].sigints, 1);
    EXPECT_TRUE(runs[0].ended);
    EXPECT_GE(runs[1].start, runs[0].stop);
    EXPECT_EQ(runs[1].Field("ppid"), std::to_string(supervisor));
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

// What every kind of worker gets when its supervisor is killed: the kernel
// sends it SIGINT where it still can, and a supervisor started meanwhile
// asks it once more, since nothing outside it can tell whether the kernel
// did; under a launcher that stays (its namespace's first process), the
// kernel is not set to, and the launcher alone asks it, once. No second
// worker runs beside it, and a stop that comes during its shutdown is
// forwarded and ends everything once it has ended. Each worker counts every SIGINT, and the first one it hears ends
// it after a shutdown of some seconds (from the kill where the kernel asks
// it); a stop comes within that shutdown.
struct EarlierWorkerCase {
    const char* name;
    const char* plan;
    int sigintsAsked;   // before the stop, once the next supervisor or the launcher asked it
    int sigintsAsInit;  // the same, where the launcher is its namespace's first process
    bool takesIds;      // takes another user or group: only where a process can
    bool needsGroups;   // hundreds of supplementary groups, which not every host can give
    bool kernelAsks;    // the kernel's SIGINT reaches it too
    bool secureExec;    // started by an account's supervisor from a file with a capability
};

const EarlierWorkerCase kEarlierWorkers[] = {
    // The kernel asks it, and so does the next one; as the first process,
    // the launcher alone.
    {"KeptRootsIds", "int=graceful,shutdown=6000,hold;hold", 2, 1, false, false, true, false},
    // The kernel threw its SIGINT away; the next supervisor comes once it
    // listens again, while the launcher asks at once, in vain too: there,
    // the stop is the first SIGINT that it hears.
    {"IgnoredSigintAsItsSupervisorDied", "deaf=1000,int=graceful,shutdown=3000,hold;hold", 1, 0, false, false, false, false},
    // A status file of over 4096 bytes, with a main thread that has ended:
    // the thread that is left runs for 6 s.
    {"MainThreadEndedWithALongGroupsLine", "groups=600,int=count,leaderexits=6000;hold", 2, 1, false, true, true, false},
    // The kernel dropped the request as the ids changed.
    {"DroppedRootForGood", "setuid=65534,int=graceful,shutdown=3000,hold;hold", 1, 1, true, false, false, false},
    {"TookAnAccountsUserOnly", "user=65534,int=graceful,shutdown=3000,hold;hold", 1, 1, true, false, false, false},
    {"TookAnAccountsGroupOnly", "group=65534,int=graceful,shutdown=3000,hold;hold", 1, 1, true, false, false, false},
    {"TookAnAccountsIdsAndRootsBack", "borrow=65534,int=graceful,shutdown=3000,hold;hold", 1, 1, true, false, false, false},
    // A secure exec drops the request too, with no id changed: the
    // worker's only word is the next supervisor's.
    {"ExecutedSecurelyWithAFileCapability", "int=graceful,shutdown=3000,hold;hold", 1, 1, true, false, false, true},
};

void PrintTo(const EarlierWorkerCase& tested, std::ostream* out)
{
    *out << tested.name;
}

std::vector<EarlierWorkerCase> EarlierWorkerCasesHere()
{
    const bool takes = CanTakeAnotherUser();
    const bool manyGroups = CanTakeManyGroups();
    std::vector<EarlierWorkerCase> cases;
    for (const auto& tested : kEarlierWorkers) {
        if ((takes || !tested.takesIds) && (manyGroups || !tested.needsGroups)) {
            cases.push_back(tested);
        } else {
            LeaveOut(std::string("Worker/EarlierWorkerTest/") + tested.name,
                     !takes && tested.takesIds ? kNeedsAnotherUser : kNeedsManyGroups);
        }
    }
    return cases;
}

class EarlierWorkerTest : public SupervisorDeathTest, public ::testing::WithParamInterface<EarlierWorkerCase> {
protected:
    // The worker's exec was secure where the case says so, and only there.
    static void ExpectSecureExecAsTold()
    {
        EXPECT_EQ(WorkerRuns()[0].Field("secure"), GetParam().secureExec ? "1" : "0");
    }

    // Waits until a worker that ignored SIGINT listens again.
    static void AwaitListening()
    {
        if (std::string(GetParam().plan).rfind("deaf=", 0) == 0) {
            EXPECT_TRUE(WaitUntil([] { return WorkerRuns()[0].fields.count("listening") != 0; }));
        }
    }

    // Expects the earlier worker to have heard `sigints` SIGINTs, and no
    // more a moment later, with no second worker. Where the kernel asked it
    // too (`kernelAsks`), its SIGINT and the next one may come while the
    // first still waits to be delivered, and the kernel then delivers them
    // as one. Returns how many it heard.
    static int ExpectAskedOnce(int sigints, bool kernelAsks)
    {
        const int fewest = kernelAsks ? sigints - 1 : sigints;
        EXPECT_TRUE(WaitUntil([&] { return WorkerRuns()[0].sigints >= fewest; })) << WorkerRuns()[0].sigints;
        usleep(300 * 1000);
        const int heard = WorkerRuns()[0].sigints;
        EXPECT_GE(heard, fewest);
        EXPECT_LE(heard, sigints) << "asked more than once";
        EXPECT_EQ(WorkerRuns().size(), 1u) << "a second worker runs beside it";
        EXPECT_FALSE(WorkerRuns()[0].ended) << "it ended before the stop, which then tells nothing";
        return heard;
    }

    // Sends a stop to `stopped`, expects it to be forwarded to the earlier
    // worker, and `stopped` to end no earlier than that worker, having
    // started no other. Returns its wait status.
    static std::optional<int> StopDuringItsShutdown(pid_t stopped, int sigints)
    {
        kill(stopped, SIGTERM);
        EXPECT_TRUE(WaitUntil([&] { return WorkerRuns()[0].sigints == sigints + 1; })) << "the stop was not forwarded";
        const auto status = WaitExit(stopped);
        const double ended = Now();
        EXPECT_TRUE(status.has_value()) << "it did not end with the earlier worker";
        const auto runs = WorkerRuns();
        EXPECT_EQ(runs.size(), 1u) << "a worker was started after the stop";
        EXPECT_TRUE(runs[0].ended);
        EXPECT_GE(ended, runs[0].stop) << "it ended before the earlier worker";
        return status;
    }
};

TEST_P(EarlierWorkerTest, TheNextSupervisorAsksItOnceAndStartsNoWorkerBesideIt)
{
    const uid_t uid = GetParam().secureExec ? kAccount : kRoot;
    if (GetParam().secureExec) {
        ASSERT_TRUE(MakeTheWorkersExecSecure()) << std::strerror(errno);
    }
    const pid_t earlier = KillSupervisorUnderWorker(GetParam().plan, nullptr, uid);
    ASSERT_GT(earlier, 0);
    ExpectSecureExecAsTold();
    AwaitListening();

    LaunchOptions next;
    next.plan = "hold";
    if (uid != kRoot) {
        next.uid = uid;
        next.program = kAccountsProgram;
    }
    const pid_t supervisor = StartSupervisor(next);
    ASSERT_TRUE(WaitForLog(WaitingFor(earlier)).has_value());
    const int heard = ExpectAskedOnce(GetParam().sigintsAsked, GetParam().kernelAsks);
    EXPECT_TRUE(ExitedWith(StopDuringItsShutdown(supervisor, heard), 0));
    EXPECT_FALSE(Exists(kPidFile));
}

TEST_P(EarlierWorkerTest, TheLauncherAsTheFirstProcessAsksItOnceAndEndsWithIt)
{
    ZW_REQUIRE_PID_NAMESPACE();
    LaunchOptions options;
    options.plan = GetParam().plan;
    options.pidNamespace = true;
    if (GetParam().secureExec) {
        ASSERT_TRUE(MakeTheWorkersExecSecure()) << std::strerror(errno);
        options.uid = kAccount;
        options.program = kAccountsProgram;
    }
    const pid_t init = Spawn(options).launcher;
    ASSERT_FALSE(WaitForRuns(1).empty()) << ReadFile("/opt/launch-1.err");
    ExpectSecureExecAsTold();
    const pid_t supervisor = OuterPid(init, static_cast<pid_t>(std::atoi(ReadFile(kPidFile).c_str())));
    ASSERT_GT(supervisor, 0);
    kill(supervisor, SIGKILL);
    AwaitListening();

    const int heard = ExpectAskedOnce(GetParam().sigintsAsInit, false);
    EXPECT_TRUE(ExitedWith(StopDuringItsShutdown(init, heard), 1)) << "a killed supervisor is a failure";
}

INSTANTIATE_TEST_SUITE_P(Worker, EarlierWorkerTest, ::testing::ValuesIn(EarlierWorkerCasesHere()), CaseName());

// A /run with no room left (a full tmpfs): a start whose worker could not
// be recorded would leave, once its supervisor is killed, a worker that the
// next start cannot find, and that start would run a second one beside it.
// Room for the record is made as its files are opened.
class FullRunTest : public SupervisorDeathTest {
protected:
    // /run as a small tmpfs of its own.
    static void MountSmallRun()
    {
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0755"), 0)
            << std::strerror(errno);
    }

    // Takes what room /run has left.
    static void FillRun()
    {
        const int fd = open(kFiller, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }

    static constexpr const char* kFiller = "/run/filler";
};

TEST_F(FullRunTest, AStartWhoseRecordCannotBeKeptIsRefusedWithItsReason)
{
    MountSmallRun();
    FillRun();
    LaunchOptions options;
    options.plan = "hold";
    const LaunchResult refused = Launch(options);
    EXPECT_TRUE(ExitedWith(refused.status, 1));
    EXPECT_EQ(refused.stderrText,
              "Cannot start ZEVUzizu supervisor: worker record /run/zevuzizu-watchdog.lock: No space left on device\n");
    // The launcher has reaped the supervisor, which logged why it ended.
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, kLogErr);
    EXPECT_EQ(lines[0].text,
              "Cannot keep ZEVUzizu worker record in /run/zevuzizu-watchdog.lock: No space left on device; not starting");
    EXPECT_TRUE(WorkerRuns().empty());
    EXPECT_FALSE(Exists(kPidFile));

    // With room again, it starts.
    ASSERT_EQ(unlink(kFiller), 0);
    const pid_t supervisor = StartSupervisorAndWorker();
    ASSERT_GT(supervisor, 0);
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

// The lock file was made by an earlier start, and /run filled since, with
// the record file gone: the record is kept where there is room for it, and
// the worker of a supervisor killed then, which ignores SIGINT as a server
// in its start-up does, is found and waited for by the next start.
TEST_F(FullRunTest, AWorkerStartedWhileRunIsFullIsFoundByTheNextStart)
{
    MountSmallRun();
    const pid_t first = StartSupervisorAndWorker();
    ASSERT_GT(first, 0);
    kill(first, SIGTERM);
    ASSERT_TRUE(ExitedWith(WaitExit(first), 0));
    ASSERT_EQ(unlink((std::string(kWorkerLog) + "/run-1").c_str()), 0);
    ASSERT_EQ(unlink(kRecordFile), 0);
    FillRun();

    const pid_t earlier = KillSupervisorUnderWorker("int=ignore,hold;hold");
    ASSERT_GT(earlier, 0);
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Cannot keep ZEVUzizu worker record in /run/zevuzizu-watchdog.worker: No space left on device");
    ASSERT_EQ(unlink(kFiller), 0);
    const pid_t supervisor = StartSupervisor("hold");
    ASSERT_TRUE(WaitForLog(WaitingFor(earlier)).has_value()) << "the earlier worker was not found";
    usleep(500 * 1000);
    EXPECT_EQ(WorkerRuns().size(), 1u) << "a worker runs beside the earlier one";
    EXPECT_FALSE(WorkerRuns()[0].ended);

    kill(earlier, SIGKILL);
    ASSERT_EQ(WaitForRuns(2).size(), 2u);
    EXPECT_EQ(WorkerRuns()[1].Field("ppid"), std::to_string(supervisor));
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

// The record is believed only when it names one live process for good:
// its id, the moment it began, and this boot. A reused id is no worker.
struct RecordCase {
    const char* name;
    bool sameStart;
    bool sameBoot;
    bool waits;
};

const RecordCase kRecords[] = {
    {"NamesALiveProcess", true, true, true},
    {"SameIdAnotherStartTime", false, true, false},
    {"SameProcessAnotherBoot", true, false, false},
};

void PrintTo(const RecordCase& tested, std::ostream* out)
{
    *out << tested.name;
}

class WorkerRecordTest : public SupervisorDeathTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(WorkerRecordTest, OnlyTheRecordedProcessItselfIsWaitedFor)
{
    const pid_t bystander = Bystander();
    const std::string start = GetParam().sameStart ? StartTime(bystander) : StartTime(bystander) + "1";
    const std::string boot = GetParam().sameBoot ? BootId() : "00000000-0000-4000-8000-000000000000";
    ASSERT_TRUE(WriteFile(kLockFile, boot + " " + std::to_string(bystander) + " " + start + "\n", 0600));

    const pid_t supervisor = StartSupervisor("hold");
    if (GetParam().waits) {
        ASSERT_TRUE(WaitForLog(WaitingFor(bystander)).has_value());
        sleep(1);
        EXPECT_TRUE(WorkerRuns().empty());
        kill(bystander, SIGKILL);
        EXPECT_TRUE(KilledBy(WaitExit(bystander), SIGKILL));
    }
    const auto runs = WaitForRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Field("ppid"), std::to_string(supervisor));
    if (!GetParam().waits) {
        EXPECT_TRUE(LogLines().empty()) << LogLines()[0].raw;
        EXPECT_TRUE(Alive(bystander));
    }
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(ExitedWith(WaitExit(supervisor), 0));
}

INSTANTIATE_TEST_SUITE_P(Record, WorkerRecordTest, ::testing::ValuesIn(kRecords), CaseName());

}  // namespace
}  // namespace harness
