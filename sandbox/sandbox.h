// The sandbox that the tests and the demo run the watchdog in. It runs the
// real watchdog binary inside a private mount namespace (and a user
// namespace when not root), with its own tmpfs at /opt holding
// /opt/velmorand, its own tmpfs at /run, where the single-instance lock
// lies, and its own /dev whose "log" is a datagram socket that this process
// reads. The process is a child subreaper, so the detached supervisor
// becomes its child and its exit status can be read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

inline constexpr const char* kPidFile = "/opt/velmorand/queue/pid";
inline constexpr const char* kLockFile = "/run/zevuzizu-watchdog.lock";
inline constexpr const char* kRecordFile = "/run/zevuzizu-watchdog.worker";
inline constexpr const char* kQueueLockFile = "/opt/velmorand/queue/pid.lock";
inline constexpr const char* kWorkerPath = "/opt/velmorand/bin/velmorand";
inline constexpr const char* kWorkerLog = "/opt/worker-log";
inline constexpr const char* kIdent = "Velmorand-ZEVUzizu";
inline constexpr int kLogErr = 8 * 2 + 3;     // LOG_MAIL | LOG_ERR
inline constexpr int kLogNotice = 8 * 2 + 5;  // LOG_MAIL | LOG_NOTICE

// Generous: machines may be slow and loaded.
inline constexpr double kWait = 30.0;

double Now();  // monotonic seconds
double NsToSeconds(long long ns);

// Path of a program built beside the test binary.
std::string BuiltProgram(const std::string& name);

// Enters the namespaces once per process, then lays a fresh /opt, /run and
// /dev for the calling test. Returns an empty string, or why it cannot.
std::string PrepareSandbox();
// Replaces the logger at /dev/log by a new one, a stream socket if asked,
// as a restart of the system logger would; what the old one received stays.
std::string RestartLogger(bool stream);
// The logger stops reading, with its queue full.
void HangLogger();
// Whether the test runs as root of the machine; inside the sandbox every
// test is root of its own namespace.
bool MachineRoot();
// Kills and reaps every process that the test left behind.
void KillLeftovers();

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool Exists(const std::string& path);
ino_t Inode(const std::string& path);

// How a test starts the launcher.
struct LaunchOptions {
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=value, added to the test's environment
    std::string plan = "hold";     // WORKER_PLAN for the fake worker
    std::string program;           // default: the built watchdog
    bool blockControlSignals = false;
    bool ignoreControlSignals = false;
    bool ignoreSigchld = false;
    bool failFork = false;  // every fork of the launcher and its descendants fails
    int clone3Error = 0;    // clone3, which posix_spawn uses, fails with this errno
    int workerForkError = 0;  // every process creation but the launcher's fails with this errno
    int killAtSyscall = -1; // the first process to make this system call is killed
    // The launcher's start is held at its socketpair, the last call before
    // it forks its supervisor, until ReleaseHeldLaunch; the test serves
    // every other socketpair meanwhile, and after, within WaitExit.
    bool holdLaunch = false;
    // With holdLaunch, it is held instead at its deletion of a stale PID
    // file, while it holds the read locks that it judged that file by.
    bool holdAtPidFileDeletion = false;
    int umask = -1;         // the launcher's umask, when not -1
    int maxFiles = -1;      // the launcher's limit of open descriptors, when not -1
    bool traced = false;    // stops for its parent to trace it before the exec
    int inheritFd = -1;     // left open, without close-on-exec, for the launcher
    uid_t uid = static_cast<uid_t>(-1);
    bool ownGroup = false;  // a process group of its own, as a shell's job has
    std::string root;       // the root directory that it runs in, when not empty
    // The first process of a PID namespace of its own, with its own /proc,
    // as a container runtime starts its entrypoint.
    bool pidNamespace = false;
    // Run in the launcher's process just before its exec: a setting of the
    // test's own (another installation's namespace, say).
    std::function<void()> beforeExec;
};

struct LaunchResult {
    pid_t launcher = 0;
    int status = -1;     // wait status of the launcher
    pid_t supervisor = 0; // the process it forked off, if any
    std::string stderrText;
    std::string stdoutText;
};

// Why a launch cannot be the first process of a PID namespace of its own,
// with its own /proc, or an empty string where it can; probed once, in
// the sandbox.
std::string NoPidNamespace();

// Starts the launcher and waits for it to exit.
LaunchResult Launch(const LaunchOptions& options);

// Starts the launcher but leaves it to run, for start-ups that must overlap:
// it execs once it has read one byte from `barrierFd`.
struct Spawned {
    pid_t launcher = 0;
    std::string stderrPath;
};
Spawned Spawn(const LaunchOptions& options, int barrierFd = -1);

// Waits for a child (the supervisor is one, through the subreaper); returns
// its wait status, or nullopt when it is still running at the deadline.
std::optional<int> WaitExit(pid_t pid, double seconds = kWait);
bool Alive(pid_t pid);
// Waits until the launch started with holdLaunch is held; then lets it go.
bool AwaitHeldLaunch(double seconds = kWait);
void ReleaseHeldLaunch();
// The processes of the PID namespace whose first process is `init`, as
// ids of ours, that still run.
std::vector<pid_t> NamespaceProcesses(pid_t init);
// The children of `pid` that have ended and wait to be reaped.
std::vector<pid_t> Zombies(pid_t pid);
// Our id of the process that is `inner` in the PID namespace of `init`.
pid_t OuterPid(pid_t init, pid_t inner);
std::vector<pid_t> Children();
// Children that still run: a zombie has ended and is no process left behind.
std::vector<pid_t> LiveChildren();

// The supervisor's id as the PID file states it, once it does.
pid_t WaitForPidFile(double seconds = kWait);

struct LogLine {
    int priority = -1;
    std::string ident;
    pid_t pid = 0;
    std::string text;
    std::string raw;
    double received = 0;
};

// Everything received on the sandbox's /dev/log so far.
std::vector<LogLine> LogLines();
// Waits for a line whose text is `text`; returns it.
std::optional<LogLine> WaitForLog(const std::string& text, double seconds = kWait);

struct WorkerRun {
    int number = 0;
    std::map<std::string, std::string> fields;
    std::vector<std::string> lines;
    int sigints = 0;
    bool ended = false;
    double start = 0;  // monotonic seconds
    double stop = 0;
    std::string Field(const std::string& key) const;
};

std::vector<WorkerRun> WorkerRuns();
// Waits until at least `count` runs have announced themselves ready.
std::vector<WorkerRun> WaitForRuns(std::size_t count, double seconds = kWait);
// Waits until `predicate` holds.
bool WaitUntil(const std::function<bool()>& predicate, double seconds = kWait);

}  // namespace harness
