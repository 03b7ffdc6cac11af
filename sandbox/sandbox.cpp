#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace harness {
namespace {

bool gEntered = false;
bool gLaid = false;  // a previous test of this process laid /opt and /dev
bool gMachineRoot = false;
std::string gEnterFailure;
int gHostDev = -1;   // the machine's /dev, reachable after ours covers it
int gLogSocket = -1;      // bound at /dev/log: datagrams, or a stream listener
bool gLogStream = false;
bool gLogHung = false;    // the logger has stopped reading
std::vector<int> gLogStreams;  // accepted stream connections
std::string gStreamPending;    // a stream message not yet ended by its NUL
int gLaunchCount = 0;
std::vector<LogLine> gLog;
int gGate = -1;  // the listener of a launch whose worker processes are refused, or whose start is held
pid_t gGateLauncher = 0;
int gGateError = 0;
// A launch held at its socketpair: waiting for that call, holding it (the
// notification gHeldCall waits for its answer), or let go.
enum class Hold { None, Awaiting, Holding, Released };
Hold gHold = Hold::None;
bool gHoldAtUnlink = false;  // the held call is an unlink, not the socketpair
unsigned long long gHeldCall = 0;

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool WriteProcFile(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Whether the mount at `target` is shared: the optional fields of its line
// in mountinfo (between the mount options and " - ") name its peer group.
bool MountIsShared(const std::string& target)
{
    std::istringstream table(ReadFile("/proc/self/mountinfo"));
    bool shared = false;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point != target) continue;
        const auto optional = line.substr(0, line.find(" - "));
        // The last mount at that point is the one that covers it.
        shared = optional.find(" shared:") != std::string::npos;
    }
    return shared;
}

// Where / cannot be made private, what is mounted on its directories stays
// in this namespace only if the mount that holds them is not shared: a
// mount made under a shared one is shared itself, its copies made in the
// peers. One trial mount says which; if it was shared, its unmount takes
// the copies away again.
std::string CheckNothingPropagates()
{
    if (mount("tmpfs", "/opt", "tmpfs", MS_NOSUID, "mode=0755") != 0) return Errno("mount tmpfs on /opt");
    const bool shared = MountIsShared("/opt");
    if (umount2("/opt", 0) != 0) return Errno("unmount the trial tmpfs on /opt");
    if (shared) {
        return "make / private: / is no mount point (a chroot?), and the mount that holds it is shared: "
               "what the tests mount would reach other namespaces";
    }
    return "";
}

std::string EnterNamespaces()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    gMachineRoot = uid == 0;
    if (gMachineRoot) {
        if (unshare(CLONE_NEWNS) != 0) return Errno("unshare(CLONE_NEWNS)");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return Errno("no user namespace for an unprivileged run: unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        }
        if (!WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return Errno("user namespace id maps");
        }
    }
    // Nothing mounted from here on may reach the machine's own tree.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL) return Errno("make / private");
        // A chroot (a package build's): its root is no mount point, and the
        // mount that holds it lies outside, out of reach.
        const std::string shared = CheckNothingPropagates();
        if (!shared.empty()) return shared;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Errno("PR_SET_CHILD_SUBREAPER");
    gHostDev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (gHostDev < 0) return Errno("open /dev");
    return "";
}

void CloseGate()
{
    if (gGate >= 0) close(gGate);
    gGate = -1;
    gHold = Hold::None;
}

// Whether `request` is the socketpair that the launcher makes before it
// forks its supervisor (a program in front of it, a shell or an init, makes
// none of its own that is held).
bool IsLaunchersSocketpair(const seccomp_notif& request)
{
    bool socketpair = request.data.nr == SYS_socketpair;
#ifdef SYS_socketcall
    socketpair = socketpair || (request.data.nr == SYS_socketcall && request.data.args[0] == 8);  // SYS_SOCKETPAIR
#endif
    if (gHoldAtUnlink) {
        socketpair = request.data.nr == SYS_unlinkat;
#ifdef SYS_unlink
        socketpair = socketpair || request.data.nr == SYS_unlink;
#endif
    }
    struct stat caller = {};
    struct stat program = {};
    return socketpair && stat(("/proc/" + std::to_string(request.pid) + "/exe").c_str(), &caller) == 0 &&
           stat(BuiltProgram("zevuzizu-watchdog").c_str(), &program) == 0 && caller.st_dev == program.st_dev &&
           caller.st_ino == program.st_ino;
}

// Answers each call that waits at the gate. Where worker processes are
// refused, the launcher's fork goes on and every other fails; where the
// start is held, every call goes on but the launcher's socketpair, which
// waits until it is let go.
void ServeGate()
{
    for (pollfd ready = {gGate, POLLIN, 0}; gGate >= 0 && poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;) {
        seccomp_notif request = {};
        if (ioctl(gGate, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return;
        seccomp_notif_resp answer = {};
        answer.id = request.id;
        if (gHold == Hold::Awaiting && IsLaunchersSocketpair(request)) {
            gHold = Hold::Holding;
            gHeldCall = request.id;
            continue;
        }
        if (gHold != Hold::None || static_cast<pid_t>(request.pid) == gGateLauncher) {
            answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else {
            answer.error = -gGateError;
        }
        ioctl(gGate, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
}

void CloseLogger()
{
    if (gLogSocket >= 0) close(gLogSocket);
    for (const int fd : gLogStreams) close(fd);
    gLogSocket = -1;
    gLogStreams.clear();
    gStreamPending.clear();
    gLogHung = false;
}

// A logger listening at /dev/log: a datagram socket, as on most systems, or
// a stream socket, as on some.
std::string BindLogger(bool stream)
{
    gLogStream = stream;
    gLogSocket = socket(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (bind(gLogSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Errno("bind /dev/log");
    if (stream && listen(gLogSocket, 16) != 0) return Errno("listen /dev/log");
    chmod("/dev/log", 0666);
    return "";
}

std::string LayDev()
{
    CloseLogger();
    gLog.clear();
    if (gLaid) umount2("/dev", MNT_DETACH);
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) return Errno("mount tmpfs on /dev");
    for (const char* name : {"null", "zero", "full", "random", "urandom"}) {
        const std::string target = std::string("/dev/") + name;
        const std::string source = "/proc/self/fd/" + std::to_string(gHostDev) + "/" + name;
        WriteFile(target, "", 0666);
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return Errno("bind " + target);
    }
    return BindLogger(false);
}

std::string LayRun()
{
    if (gLaid) umount2("/run", MNT_DETACH);
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
        return Errno("mount tmpfs on /run");
    }
    return "";
}

std::string LayOpt()
{
    if (gLaid) umount2("/opt", MNT_DETACH);
    if (mount("tmpfs", "/opt", "tmpfs", MS_NOSUID, "mode=0755") != 0) return Errno("mount tmpfs on /opt");
    for (const char* dir : {"/opt/velmorand", "/opt/velmorand/bin", "/opt/velmorand/queue", "/opt/velmorand/libs"}) {
        if (mkdir(dir, 0755) != 0) return Errno(std::string("mkdir ") + dir);
    }
    mkdir(kWorkerLog, 0777);
    chmod(kWorkerLog, 0777);
    if (!WriteFile(kWorkerPath, ReadFile(BuiltProgram("fake-worker")), 0755)) return "cannot install the fake worker";
    return "";
}

// A line as glibc's syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT".
LogLine ParseLog(const std::string& raw)
{
    LogLine line;
    line.raw = raw;
    line.received = Now();
    constexpr std::size_t kStamp = sizeof "Mmm dd hh:mm:ss " - 1;
    const auto close = raw.find('>');
    if (raw.empty() || raw[0] != '<' || close == std::string::npos || raw.size() < close + 1 + kStamp ||
        raw[close + 4] != ' ' || raw[close + kStamp] != ' ') {
        return line;
    }
    const auto identStart = close + 1 + kStamp;
    const auto bracket = raw.find('[', identStart);
    const auto end = raw.find("]: ", bracket);
    if (bracket == std::string::npos || end == std::string::npos) return line;
    line.priority = std::atoi(raw.substr(1, close - 1).c_str());
    line.ident = raw.substr(identStart, bracket - identStart);
    line.pid = std::atoi(raw.substr(bracket + 1, end - bracket - 1).c_str());
    line.text = raw.substr(end + 3);
    return line;
}

void DrainLog()
{
    if (gLogHung || gLogSocket < 0) return;
    char buffer[4096];
    if (!gLogStream) {
        for (;;) {
            const ssize_t n = recv(gLogSocket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) return;
            gLog.push_back(ParseLog(std::string(buffer, static_cast<std::size_t>(n))));
        }
    }
    for (int fd; (fd = accept4(gLogSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        gLogStreams.push_back(fd);
    }
    for (const int fd : gLogStreams) {
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
            gStreamPending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // On a stream each message ends with a NUL.
    for (std::size_t end; (end = gStreamPending.find('\0')) != std::string::npos;) {
        gLog.push_back(ParseLog(gStreamPending.substr(0, end)));
        gStreamPending.erase(0, end + 1);
    }
}

void InstallFilter(std::vector<sock_filter> filter)
{
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(97);
    }
}

// The ways to create a process that this architecture has: every one has
// clone and clone3, some (arm64, riscv64) have no fork or vfork.
std::vector<long> ProcessCreationCalls(bool withClone3)
{
    std::vector<long> calls = {SYS_clone};
    if (withClone3) calls.push_back(SYS_clone3);
#ifdef SYS_fork
    calls.push_back(SYS_fork);
#endif
#ifdef SYS_vfork
    calls.push_back(SYS_vfork);
#endif
    return calls;
}

// A filter that returns, for each rule's system call, the rule's action,
// and `others` for every other call. Laid out as the load, the tests, the
// return for others, then the rules' returns in order: each test jumps as
// far as there are rules.
std::vector<sock_filter> Filter(const std::vector<std::pair<long, unsigned>>& rules, unsigned others)
{
    std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    const auto jump = static_cast<unsigned char>(rules.size());
    for (const auto& rule : rules) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(rule.first), jump, 0));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, others));
    for (const auto& rule : rules) filter.push_back(BPF_STMT(BPF_RET | BPF_K, rule.second));
    return filter;
}

std::vector<std::pair<long, unsigned>> Rules(const std::vector<long>& calls, unsigned action)
{
    std::vector<std::pair<long, unsigned>> rules;
    for (const long call : calls) rules.emplace_back(call, action);
    return rules;
}

// Every fork in the launcher, and in what it starts, fails with EAGAIN.
void FailEveryFork()
{
    InstallFilter(Filter(Rules(ProcessCreationCalls(true), SECCOMP_RET_ERRNO | EAGAIN), SECCOMP_RET_ALLOW));
}

// clone3, which glibc's posix_spawn uses, fails with `error`, as some
// container runtimes' filters make it; with `gate`, every other way to
// create a process waits for the test's answer (ServeGate) on the returned
// listener.
int RefuseProcessCreation(int error, bool gate)
{
    auto rules = Rules({SYS_clone3}, SECCOMP_RET_ERRNO | static_cast<unsigned>(error));
    if (gate) {
        const auto others = Rules(ProcessCreationCalls(false), SECCOMP_RET_USER_NOTIF);
        rules.insert(rules.end(), others.begin(), others.end());
    }
    std::vector<sock_filter> filter = Filter(rules, SECCOMP_RET_ALLOW);
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(97);
    const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, gate ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0,
                                  &program);
    if (listener < 0) _exit(97);
    return static_cast<int>(listener);
}

// A message of one byte that carries one descriptor. It points into
// itself, so it is made in place and never copied.
struct DescriptorMessage {
    char byte = 0;
    iovec data = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header = {nullptr, 0, &data, 1, control, sizeof control, 0};
    DescriptorMessage() = default;
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

bool SendDescriptor(int socket, int fd)
{
    DescriptorMessage message;
    cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    return sendmsg(socket, &message.header, 0) == 1;
}

int ReceiveDescriptor(int socket)
{
    DescriptorMessage message;
    if (recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC) != 1) return -1;
    const cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
    if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
    return fd;
}

// Every socketpair of the launcher and of what it starts waits for the
// test's answer (ServeGate) on the returned listener. Where the socket
// calls go through socketcall (i386), only its SYS_SOCKETPAIR waits: the
// descriptor that this process sends the test must not.
int HoldSocketpairs()
{
#ifdef SYS_socketcall
    // socketcall(SYS_SOCKETPAIR = 8, ...): the low half of its first
    // argument, a 64-bit word here, comes first on a little-endian host.
    constexpr unsigned lowHalf = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4;
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_socketpair), 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_socketcall), 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]) + lowHalf),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
#else
    std::vector<sock_filter> filter = Filter({{SYS_socketpair, SECCOMP_RET_USER_NOTIF}}, SECCOMP_RET_ALLOW);
#endif
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(97);
    const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (listener < 0) _exit(97);
    return static_cast<int>(listener);
}

// Every unlink of the launcher and of what it starts waits for the test's
// answer (ServeGate) on the returned listener.
int HoldUnlinks()
{
    std::vector<std::pair<long, unsigned>> rules = {{SYS_unlinkat, SECCOMP_RET_USER_NOTIF}};
#ifdef SYS_unlink
    rules.emplace_back(SYS_unlink, SECCOMP_RET_USER_NOTIF);
#endif
    std::vector<sock_filter> filter = Filter(rules, SECCOMP_RET_ALLOW);
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(97);
    const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (listener < 0) _exit(97);
    return static_cast<int>(listener);
}

// Whoever makes system call `number` first is killed by SIGSYS. Where the
// C library reaches sockets through socketcall (i386), a socket's creation
// is caught there too.
void KillAtSyscall(int number)
{
    std::vector<sock_filter> filter = Filter({{number, SECCOMP_RET_KILL_PROCESS}}, SECCOMP_RET_ALLOW);
#ifdef SYS_socketcall
    if (number == SYS_socket) {
        // socketcall(SYS_SOCKET = 1, ...): the call's number is its first
        // argument, a 64-bit word here, whose low half comes first on a
        // little-endian host.
        constexpr unsigned lowHalf = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4;
        filter.pop_back();
        filter.pop_back();
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_socketcall), 0, 2));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]) + lowHalf));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 1, 0));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
        // The test for `number` itself jumps to this last return.
        filter[1].jt = 4;
    }
#endif
    InstallFilter(filter);
}

[[noreturn]] void ExecLauncher(const LaunchOptions& options, const std::string& stderrPath, int barrierFd,
                               int gateSocket)
{
    const int in = open("/dev/null", O_RDONLY);
    const int out = open((stderrPath + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The launcher inherits the standard streams and the one descriptor the
    // test asks for; nothing that the test runner happened to leave open.
    for (const int fd : {in, out, err}) {
        if (fd > 2 && fd != options.inheritFd) close(fd);
    }
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (options.inheritFd >= 0) fcntl(options.inheritFd, F_SETFD, 0);

    sigset_t control;
    sigemptyset(&control);
    for (const int s : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&control, s);
    sigprocmask(options.blockControlSignals ? SIG_BLOCK : SIG_UNBLOCK, &control, nullptr);
    for (const int s : {SIGINT, SIGHUP, SIGTERM}) signal(s, options.ignoreControlSignals ? SIG_IGN : SIG_DFL);
    signal(SIGCHLD, options.ignoreSigchld ? SIG_IGN : SIG_DFL);

    if (options.ownGroup) setpgid(0, 0);
    if (!options.root.empty() && (chroot(options.root.c_str()) != 0 || chdir("/") != 0)) _exit(93);
    if (options.uid != static_cast<uid_t>(-1)) {
        if (setgroups(0, nullptr) != 0 || setresgid(options.uid, options.uid, options.uid) != 0 ||
            setresuid(options.uid, options.uid, options.uid) != 0) {
            _exit(96);
        }
    }
    if (barrierFd >= 0) {
        char c;
        (void)!read(barrierFd, &c, 1);
    }
    if (options.beforeExec) options.beforeExec();
    if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
    if (options.maxFiles >= 0) {
        const rlimit files = {static_cast<rlim_t>(options.maxFiles), static_cast<rlim_t>(options.maxFiles)};
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (options.failFork) FailEveryFork();
    // ZW_TEST_REFUSE_CLONE3=1 runs every launch as on a host whose filter
    // refuses clone3, as some container runtimes' do.
    const char* refuseClone3 = std::getenv("ZW_TEST_REFUSE_CLONE3");
    const int clone3Error = options.clone3Error != 0                             ? options.clone3Error
                            : refuseClone3 != nullptr && *refuseClone3 == '1' ? EPERM
                                                                               : 0;
    if (clone3Error != 0 || options.workerForkError != 0) {
        const bool gate = options.workerForkError != 0;
        const int listener = RefuseProcessCreation(clone3Error != 0 ? clone3Error : options.workerForkError, gate);
        if (gate && (!SendDescriptor(gateSocket, listener) || close(listener) != 0)) _exit(94);
    }
    if (options.holdLaunch && (!SendDescriptor(gateSocket, options.holdAtPidFileDeletion ? HoldUnlinks() : HoldSocketpairs()))) {
        _exit(94);
    }
    if (options.killAtSyscall >= 0) {
        // No core file from the kill.
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        KillAtSyscall(options.killAtSyscall);
    }

    const std::string program = options.program.empty() ? BuiltProgram("zevuzizu-watchdog") : options.program;
    std::vector<std::string> argStrings = {program};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    envStrings.push_back("WORKER_PLAN=" + options.plan);
    envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());
    // A sanitized build's leak check needs a thread of its own at exit,
    // which the fork filter forbids too, and it traces its own process,
    // which a tracer forbids.
    if (options.failFork || options.workerForkError != 0 || options.traced) {
        envStrings.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    std::vector<char*> argv, envp;
    for (auto& s : argStrings) argv.push_back(s.data());
    for (auto& s : envStrings) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (options.traced) {
        // A group of its own: a signal that the supervisor sent to its
        // process group would otherwise reach the tracer too.
        setpgid(0, 0);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(95);
}

// As fork, the child being the first process of a new PID namespace, with
// a /proc of that namespace in a mount namespace of its own.
pid_t ForkIntoPidNamespace()
{
    const long child = syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (child != 0) return static_cast<pid_t>(child);
    if (unshare(CLONE_NEWNS) != 0 || mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        _exit(92);
    }
    return 0;
}

std::string NextStderrPath()
{
    return "/opt/launch-" + std::to_string(++gLaunchCount) + ".err";
}

}  // namespace

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double NsToSeconds(long long ns)
{
    return static_cast<double>(ns) / 1e9;
}

std::string BuiltProgram(const std::string& name)
{
    // Read once, before the namespaces are entered: in a chroot, the link
    // then names the file as seen from the chroot's root, and from a mount
    // namespace of our own as seen from the machine's.
    static const std::string directory = [] {
        char path[4096];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        const std::string self(path, n > 0 ? static_cast<std::size_t>(n) : 0);
        return self.substr(0, self.rfind('/') + 1);
    }();
    return directory + name;
}

std::string PrepareSandbox()
{
    if (!gEntered) {
        BuiltProgram("");
        gEnterFailure = EnterNamespaces();
        gEntered = true;
    }
    if (!gEnterFailure.empty()) return gEnterFailure;
    std::string failure = LayOpt();
    if (failure.empty()) failure = LayRun();
    if (failure.empty()) failure = LayDev();
    gLaid = true;
    return failure;
}

std::string RestartLogger(bool stream)
{
    DrainLog();
    CloseLogger();
    // Our own /dev, laid by PrepareSandbox.
    unlink("/dev/log");
    return BindLogger(stream);
}

void HangLogger()
{
    DrainLog();
    gLogHung = true;
    // Fill its queue: a datagram sender now waits for room that never comes.
    const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (send(filler, "filler", 6, MSG_DONTWAIT) == 6) {
    }
    close(filler);
}

bool MachineRoot()
{
    return gMachineRoot;
}

std::vector<pid_t> Children()
{
    std::vector<pid_t> children;
    std::istringstream list(ReadFile("/proc/self/task/" + std::to_string(getpid()) + "/children"));
    for (pid_t pid; list >> pid;) children.push_back(pid);
    return children;
}

std::vector<pid_t> LiveChildren()
{
    std::vector<pid_t> live;
    for (const pid_t pid : Children()) {
        if (Alive(pid)) live.push_back(pid);
    }
    return live;
}

void KillLeftovers()
{
    CloseGate();
    for (int round = 0; round < 1000; ++round) {
        const auto children = Children();
        if (children.empty()) return;
        for (const pid_t pid : children) kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    const bool written = fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                         fchmod(fd, mode) == 0;
    if (!written) std::fprintf(stderr, "%s\n", Errno("write " + path).c_str());
    if (fd >= 0) close(fd);
    return written;
}

bool Exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

ino_t Inode(const std::string& path)
{
    struct stat status = {};
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

std::string NoPidNamespace()
{
    static std::string reason;
    static bool probed = false;
    if (probed) return reason;
    probed = true;
    const pid_t child = ForkIntoPidNamespace();
    if (child == 0) _exit(0);
    int status = 0;
    if (child < 0) {
        reason = Errno("clone with a new PID namespace");
    } else if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        reason = "no /proc of its own can be mounted for a new PID namespace here (parts of this /proc are mounted "
                 "over, as in a container, and a user namespace may then mount none)";
    }
    return reason;
}

Spawned Spawn(const LaunchOptions& options, int barrierFd)
{
    Spawned spawned;
    spawned.stderrPath = NextStderrPath();
    int gate[2] = {-1, -1};
    if ((options.workerForkError != 0 || options.holdLaunch) && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
        std::fprintf(stderr, "%s\n", Errno("socketpair").c_str());
    }
    if (options.pidNamespace) {
        spawned.launcher = ForkIntoPidNamespace();
    } else {
        spawned.launcher = fork();
    }
    if (spawned.launcher == 0) ExecLauncher(options, spawned.stderrPath, barrierFd, gate[1]);
    if (gate[0] >= 0) {
        close(gate[1]);
        CloseGate();
        gGate = ReceiveDescriptor(gate[0]);
        gGateLauncher = spawned.launcher;
        gGateError = options.workerForkError;
        gHold = options.holdLaunch ? Hold::Awaiting : Hold::None;
        gHoldAtUnlink = options.holdAtPidFileDeletion;
        close(gate[0]);
    }
    return spawned;
}

LaunchResult Launch(const LaunchOptions& options)
{
    LaunchResult result;
    const auto before = Children();
    const Spawned spawned = Spawn(options);
    result.launcher = spawned.launcher;
    result.status = WaitExit(result.launcher).value_or(-1);
    result.stderrText = ReadFile(spawned.stderrPath);
    result.stdoutText = ReadFile(spawned.stderrPath + ".out");
    // The launcher's orphan is now the test's child, alive or not yet reaped.
    for (const pid_t child : Children()) {
        if (std::find(before.begin(), before.end(), child) == before.end()) result.supervisor = child;
    }
    return result;
}

std::optional<int> WaitExit(pid_t pid, double seconds)
{
    const double deadline = Now() + seconds;
    do {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) {
            std::fprintf(stderr, "%s\n", Errno("waitpid " + std::to_string(pid)).c_str());
            return std::nullopt;
        }
        DrainLog();
        ServeGate();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (Now() < deadline);
    return std::nullopt;
}

bool AwaitHeldLaunch(double seconds)
{
    const double deadline = Now() + seconds;
    while (gHold == Hold::Awaiting && Now() < deadline) {
        ServeGate();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return gHold == Hold::Holding;
}

void ReleaseHeldLaunch()
{
    if (gHold != Hold::Holding) return;
    seccomp_notif_resp answer = {};
    answer.id = gHeldCall;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(gGate, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    gHold = Hold::Released;
}

bool Alive(pid_t pid)
{
    // A zombie is not alive: it has ended and waits to be reaped.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

std::vector<pid_t> Zombies(pid_t pid)
{
    std::vector<pid_t> zombies;
    std::istringstream list(ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child; list >> child;) {
        if (!Alive(child)) zombies.push_back(child);
    }
    return zombies;
}

std::vector<pid_t> NamespaceProcesses(pid_t init)
{
    const auto Namespace = [](pid_t pid) {
        char link[64] = {};
        const std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
        return readlink(path.c_str(), link, sizeof link - 1) > 0 ? std::string(link) : std::string();
    };
    const std::string wanted = Namespace(init);
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || wanted.empty() || Namespace(pid) != wanted) continue;
        if (Alive(pid)) found.push_back(pid);
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

pid_t OuterPid(pid_t init, pid_t inner)
{
    for (const pid_t pid : NamespaceProcesses(init)) {
        std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("NSpid:", 0) != 0) continue;
            std::istringstream ids(line.substr(6));
            std::vector<pid_t> nested;
            for (pid_t id; ids >> id;) nested.push_back(id);
            if (!nested.empty() && nested.back() == inner) return pid;
        }
    }
    return 0;
}

bool WaitUntil(const std::function<bool()>& predicate, double seconds)
{
    const double deadline = Now() + seconds;
    do {
        DrainLog();
        ServeGate();
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (Now() < deadline);
    return false;
}

pid_t WaitForPidFile(double seconds)
{
    pid_t pid = 0;
    WaitUntil(
        [&] {
            const std::string text = ReadFile(kPidFile);
            pid = text.empty() ? 0 : static_cast<pid_t>(std::atoi(text.c_str()));
            return pid > 0;
        },
        seconds);
    return pid;
}

std::vector<LogLine> LogLines()
{
    DrainLog();
    return gLog;
}

std::optional<LogLine> WaitForLog(const std::string& text, double seconds)
{
    std::optional<LogLine> found;
    WaitUntil(
        [&] {
            for (const auto& line : gLog) {
                if (line.text == text) found = line;
            }
            return found.has_value();
        },
        seconds);
    return found;
}

std::string WorkerRun::Field(const std::string& key) const
{
    const auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
}

std::vector<WorkerRun> WorkerRuns()
{
    std::vector<WorkerRun> runs;
    for (int n = 1;; ++n) {
        const std::string path = std::string(kWorkerLog) + "/run-" + std::to_string(n);
        if (!Exists(path)) return runs;
        WorkerRun run;
        run.number = n;
        std::istringstream text(ReadFile(path));
        for (std::string line; std::getline(text, line);) {
            run.lines.push_back(line);
            const auto space = line.find(' ');
            const std::string key = line.substr(0, space);
            const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            run.fields.emplace(key, value);
            if (key == "sigint") ++run.sigints;
            if (key == "end") run.ended = true;
            if (key == "start") run.start = NsToSeconds(std::atoll(value.c_str()));
            if (key == "stop") run.stop = NsToSeconds(std::atoll(value.c_str()));
        }
        runs.push_back(run);
    }
}

std::vector<WorkerRun> WaitForRuns(std::size_t count, double seconds)
{
    std::vector<WorkerRun> runs;
    WaitUntil(
        [&] {
            runs = WorkerRuns();
            return runs.size() >= count && runs[count - 1].fields.count("ready") != 0;
        },
        seconds);
    return runs;
}

}  // namespace harness
