// Stand-in for the server executable, installed at the worker's path inside
// each test's sandbox. It does what WORKER_PLAN tells it and records what it
// saw in WORKER_LOG (default /opt/worker-log), one file per run: run-1,
// run-2, ...
//
// WORKER_PLAN holds one step list per run, separated by ';'; the last one
// repeats. Steps, separated by ',':
//   int=default|ignore|count|exit|die|oneshot|ignoreraise|graceful|
//       resetting|todefault|sigwait
//                                  SIGINT: default, ignored, counted,
//                                  counted and ending the run with the exit
//                                  status, recorded and then dying of it,
//                                  or, as many servers do, a graceful
//                                  shutdown: the first one is counted and
//                                  ends the run after the shutdown time
//                                  with the exit status, and a second one
//                                  is fatal; or, with ignoreraise, counted,
//                                  then ignored for the shutdown time
//                                  ("ignoring" is recorded once it is), and
//                                  at its end the default and raised;
//                                  or, with graceful, every one counted,
//                                  the first ending the run after the
//                                  shutdown time with the exit status;
//                                  or, with resetting and todefault, taken
//                                  by a handler that SA_RESETHAND resets,
//                                  or that sets the default itself, with
//                                  SIGINT held back while it runs, and the
//                                  shutdown made once it has returned,
//                                  when a second SIGINT kills; or, with
//                                  sigwait, blocked, and taken with
//                                  sigwaitinfo by the hold step once one
//                                  waits, then unblocked for the shutdown
//   shutdown=MS                    the shutdown time (default 300)
//   shutdown=release               the shutdown lasts until the file
//                                  "release" appears in the directory of
//                                  the runs' records
//   blockfirst                     SIGINT is blocked from the start; once
//                                  one waits behind the mask ("pending" is
//                                  recorded), it is unblocked and taken
//   blockuntil                     the same, unblocked only once the file
//                                  "unblock" appears beside the records
//   blockend                       the same, and then the run ends, with
//                                  that SIGINT still held back
//   deaf=MS                        SIGINT is ignored from the start; after
//                                  MS milliseconds the int= behaviour takes
//                                  over, and "listening" is recorded
//   deafblock=MS                   the same, with SIGINT also blocked while
//                                  it is ignored; it is unblocked before
//                                  the int= behaviour takes over
//   blockdrop=MS                   SIGINT is blocked from the start, not
//                                  ignored; once one waits behind the mask
//                                  ("pending" is recorded), it is set
//                                  ignored, which throws that one away,
//                                  and unblocked ("dropped"); after MS
//                                  milliseconds the int= behaviour takes
//                                  over, and "listening" is recorded
//   setuid=N                       user and group N, and no supplementary
//                                  groups, taken at the start, as a server
//                                  that drops root does
//   user=N, group=N                only the user, or only the group, N
//                                  taken for good at the start
//   borrow=N                       effective user N taken at the start
//                                  and root's taken back, as a root
//                                  server that delivers as an account does
//   groups=N                       N supplementary groups, taken at the
//                                  start: a status file of over 4096 bytes
//   orphan=MS                      leave an orphan: a process whose parent
//                                  ends at once, which records "orphan
//                                  PID", runs for MS milliseconds and
//                                  records "orphan ended"
//   leaderexits=MS                 the main thread ends, while another runs
//                                  on for MS milliseconds and then ends the
//                                  run with exit status 0
//   sleep=MS                       run for MS milliseconds
//   hold                           run until a signal ends it
//   exit=N                         end with exit status N (default 0)
//   kill=SIGNAL                    end by that signal (INT, SEGV, KILL, TERM)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int iRecordFd = -1;
// What the SIGINT handler does after recording the signal.
enum class OnInterrupt { Count, Exit, Die, OneShot, IgnoreRaise, Graceful, Resetting, ToDefault, Sigwait };
volatile OnInterrupt eOnSigint = OnInterrupt::Count;
long lShutdownMs = 300;
// Where the test ends the shutdown: the file that it makes, named before
// any signal can come.
bool bShutdownReleased = false;
char szReleaseFile[4096];
// Set by a handler whose shutdown the main loop makes once it has returned.
volatile std::sig_atomic_t bShutdownAsked = 0;
int iExitStatus = 0;
char szExitLine[32];  // "end exit N\n", made before any signal can come

long long MonotonicNs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void Record(const std::string& line)
{
    const std::string text = line + "\n";
    (void)!write(iRecordFd, text.data(), text.size());
}

// Only async-signal-safe calls: write the stop stamp digit by digit.
void WriteStopStamp()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long ns = static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                            static_cast<unsigned long long>(now.tv_nsec);
    char szLine[32] = {};
    int i = sizeof szLine - 1;
    szLine[--i] = '\n';
    do {
        szLine[--i] = static_cast<char>('0' + ns % 10);
        ns /= 10;
    } while (ns != 0);
    for (const char c : {' ', 'p', 'o', 't', 's'}) szLine[--i] = c;
    (void)!write(iRecordFd, szLine + i, sizeof szLine - 1 - static_cast<std::size_t>(i));
}

// The shutdown: its time, or until the test releases it. Only
// async-signal-safe calls.
void ShutDown()
{
    if (bShutdownReleased) {
        const timespec poll = {0, 5'000'000L};
        while (access(szReleaseFile, F_OK) != 0) {
            nanosleep(&poll, nullptr);
        }
        return;
    }
    timespec left = {lShutdownMs / 1000, lShutdownMs % 1000 * 1'000'000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The ignoreraise shutdown: after the shutdown time, the default again,
// and the SIGINT that started it raised. Only async-signal-safe calls.
[[noreturn]] void ShutDownAndRaise()
{
    ShutDown();
    WriteStopStamp();
    static const char szEnd[] = "end kill 2\n";
    (void)!write(iRecordFd, szEnd, sizeof szEnd - 1);
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
    _exit(99);
}

void OnSigint(int)
{
    static const char szLine[] = "sigint\n";
    (void)!write(iRecordFd, szLine, sizeof szLine - 1);
    static volatile std::sig_atomic_t bShuttingDown = 0;
    if (eOnSigint == OnInterrupt::Graceful) {
        // SIGINT is not held back meanwhile: each later one is counted by
        // a handler of its own, which returns at once.
        if (bShuttingDown != 0) {
            return;
        }
        bShuttingDown = 1;
        ShutDown();
        WriteStopStamp();
        (void)!write(iRecordFd, szExitLine, std::strlen(szExitLine));
        _exit(iExitStatus);
    }
    if (eOnSigint == OnInterrupt::OneShot) {
        // The handler was reset as it began, and does not hold SIGINT back:
        // a second one during the shutdown kills.
        ShutDown();
    }
    if (eOnSigint == OnInterrupt::Exit || eOnSigint == OnInterrupt::OneShot) {
        WriteStopStamp();
        (void)!write(iRecordFd, szExitLine, std::strlen(szExitLine));
        _exit(iExitStatus);
    }
    if (eOnSigint == OnInterrupt::IgnoreRaise) {
        // As some servers shut down: deaf to more SIGINTs from here on, and
        // with SIGINT no longer held back, as once a handler has returned.
        signal(SIGINT, SIG_IGN);
        static const char szIgnoring[] = "ignoring\n";
        (void)!write(iRecordFd, szIgnoring, sizeof szIgnoring - 1);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ShutDownAndRaise();
    }
    if (eOnSigint == OnInterrupt::ToDefault) {
        signal(SIGINT, SIG_DFL);
    }
    if (eOnSigint == OnInterrupt::Resetting || eOnSigint == OnInterrupt::ToDefault) {
        bShutdownAsked = 1;
        return;
    }
    if (eOnSigint == OnInterrupt::Die) {
        WriteStopStamp();
        static const char szEnd[] = "end kill 2\n";
        (void)!write(iRecordFd, szEnd, sizeof szEnd - 1);
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
    }
}

// The shutdown that a handler asked for, made once it has returned, or
// that follows a SIGINT taken with sigwaitinfo: a second SIGINT meanwhile
// kills.
[[noreturn]] void ShutDownAndExit()
{
    ShutDown();
    WriteStopStamp();
    (void)!write(iRecordFd, szExitLine, std::strlen(szExitLine));
    _exit(iExitStatus);
}

void CatchSigint()
{
    struct sigaction action = {};
    action.sa_handler = OnSigint;
    action.sa_flags = eOnSigint == OnInterrupt::OneShot     ? static_cast<int>(SA_RESETHAND | SA_NODEFER)
                      : eOnSigint == OnInterrupt::Graceful  ? static_cast<int>(SA_NODEFER)
                      : eOnSigint == OnInterrupt::Resetting ? static_cast<int>(SA_RESETHAND)
                                                            : 0;
    sigaction(SIGINT, &action, nullptr);
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

int SignalNamed(const std::string& name)
{
    if (name == "INT") return SIGINT;
    if (name == "SEGV") return SIGSEGV;
    if (name == "KILL") return SIGKILL;
    if (name == "TERM") return SIGTERM;
    if (name == "HUP") return SIGHUP;
    std::fprintf(stderr, "fake worker: unknown signal %s\n", name.c_str());
    _exit(99);
}

// Descriptors open at exec, before this program opens any of its own.
std::string OpenDescriptors()
{
    std::string list;
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        return "?";
    }
    const int iDirFd = dirfd(pDir);
    std::vector<int> fds;
    while (const dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') continue;
        const int fd = std::atoi(pEntry->d_name);
        if (fd != iDirFd) fds.push_back(fd);
    }
    closedir(pDir);
    for (const int fd : fds) {
        if (!list.empty()) list += ' ';
        list += std::to_string(fd);
    }
    return list;
}

std::string StatusField(const char* szName)
{
    FILE* pFile = std::fopen("/proc/self/status", "re");
    char szLine[256];
    std::string value;
    while (pFile != nullptr && std::fgets(szLine, sizeof szLine, pFile) != nullptr) {
        if (std::strncmp(szLine, szName, std::strlen(szName)) == 0) {
            value = szLine + std::strlen(szName);
            value = value.substr(value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of("\n") + 1);
        }
    }
    if (pFile != nullptr) std::fclose(pFile);
    return value;
}

int CreateRecord(const std::string& dir, int* piRun)
{
    for (int n = 1;; ++n) {
        const std::string path = dir + "/run-" + std::to_string(n);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            *piRun = n;
            return fd;
        }
    }
}

void SleepMs(long long llMs)
{
    const long long llEnd = MonotonicNs() + llMs * 1000000LL;
    for (long long llLeft = llMs * 1000000LL; llLeft > 0; llLeft = llEnd - MonotonicNs()) {
        const timespec pause = {static_cast<time_t>(llLeft / 1000000000LL), static_cast<long>(llLeft % 1000000000LL)};
        nanosleep(&pause, nullptr);
    }
}

// Waits, with SIGINT blocked, until one waits behind the mask.
void AwaitPendingSigint()
{
    for (;;) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGINT) == 1) return;
        SleepMs(1);
    }
}

// Its parent ends at once, so the orphan is handed to the nearest reaper.
void LeaveOrphan(long long llMs)
{
    const pid_t pParent = fork();
    if (pParent == 0) {
        const pid_t pOrphan = fork();
        if (pOrphan == 0) {
            SleepMs(llMs);
            Record("orphan ended");
            _exit(0);
        }
        Record("orphan " + std::to_string(pOrphan));
        _exit(0);
    }
    waitpid(pParent, nullptr, 0);
}

long long llThreadMs = 0;
alignas(16) char aThreadStack[64 * 1024];

// Runs on alone once the main thread has ended: only system calls, as the
// thread was made without the thread library (which may need clone3, and
// a host under test may refuse it).
int RunOnAlone(void*)
{
    timespec left = {static_cast<time_t>(llThreadMs / 1000), static_cast<long>(llThreadMs % 1000) * 1'000'000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    WriteStopStamp();
    static const char szEnd[] = "end exit 0\n";
    (void)!write(iRecordFd, szEnd, sizeof szEnd - 1);
    syscall(SYS_exit_group, 0);
    return 0;
}

// As a server whose main thread returns while its other threads serve: the
// process runs on, its leader shown as a zombie.
[[noreturn]] void EndTheMainThread(long long llMs)
{
    llThreadMs = llMs;
    constexpr int iThread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
    if (clone(RunOnAlone, aThreadStack + sizeof aThreadStack, iThread, nullptr) < 0) {
        std::perror("fake worker: clone");
        _exit(97);
    }
    // The main thread alone ends.
    for (;;) syscall(SYS_exit, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string descriptors = OpenDescriptors();
    const long long llStart = MonotonicNs();
    const char* szDir = std::getenv("WORKER_LOG");
    int iRun = 0;
    iRecordFd = CreateRecord(szDir != nullptr ? szDir : "/opt/worker-log", &iRun);
    if (iRecordFd < 0) {
        std::perror("fake worker: record");
        return 98;
    }

    const char* szPlan = std::getenv("WORKER_PLAN");
    const auto runs = Split(szPlan != nullptr ? szPlan : "hold", ';');
    const auto steps = Split(runs[std::min<std::size_t>(static_cast<std::size_t>(iRun), runs.size()) - 1], ',');

    // Set SIGINT up before announcing the run, so that a test that waits
    // for "ready" may signal at once.
    bool bDeaf = false;
    bool bDeafBlocked = false;
    bool bCatch = false;
    bool bBlocked = false;  // SIGINT blocked from the start, for sigwait or blockfirst
    for (const auto& step : steps) {
        if (step == "int=ignore") signal(SIGINT, SIG_IGN);
        if (step == "int=count" || step == "int=exit" || step == "int=die" || step == "int=oneshot" ||
            step == "int=ignoreraise" || step == "int=graceful" || step == "int=resetting" ||
            step == "int=todefault") {
            eOnSigint = step == "int=exit"          ? OnInterrupt::Exit
                        : step == "int=die"         ? OnInterrupt::Die
                        : step == "int=oneshot"     ? OnInterrupt::OneShot
                        : step == "int=ignoreraise" ? OnInterrupt::IgnoreRaise
                        : step == "int=graceful"    ? OnInterrupt::Graceful
                        : step == "int=resetting"   ? OnInterrupt::Resetting
                        : step == "int=todefault"   ? OnInterrupt::ToDefault
                                                    : OnInterrupt::Count;
            bCatch = true;
        }
        if (step == "int=sigwait") {
            eOnSigint = OnInterrupt::Sigwait;
            bBlocked = true;
        }
        if (step == "blockfirst" || step == "blockuntil" || step == "blockend") bBlocked = true;
        if (step.rfind("exit=", 0) == 0) iExitStatus = std::atoi(step.c_str() + 5);
        if (step == "shutdown=release") {
            bShutdownReleased = true;
            std::snprintf(szReleaseFile, sizeof szReleaseFile, "%s/release", szDir != nullptr ? szDir : "/opt/worker-log");
        } else if (step.rfind("shutdown=", 0) == 0) {
            lShutdownMs = std::atol(step.c_str() + 9);
        }
        if (step.rfind("deaf=", 0) == 0) bDeaf = true;
        if (step.rfind("deafblock=", 0) == 0) bDeaf = bDeafBlocked = true;
        if (step.rfind("blockdrop=", 0) == 0) bDeafBlocked = true;
        if (step.rfind("setuid=", 0) == 0) {
            const auto id = static_cast<uid_t>(std::atol(step.c_str() + 7));
            if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
                std::perror("fake worker: setuid");
                return 97;
            }
        }
        if (step.rfind("user=", 0) == 0 || step.rfind("group=", 0) == 0 || step.rfind("borrow=", 0) == 0) {
            const auto id = static_cast<uid_t>(std::atol(step.c_str() + step.find('=') + 1));
            const bool bTaken = step[0] == 'u'   ? setresuid(id, id, id) == 0
                                : step[0] == 'g' ? setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0
                                                 : seteuid(id) == 0 && seteuid(0) == 0;
            if (!bTaken) {
                std::perror(("fake worker: " + step).c_str());
                return 97;
            }
        }
        if (step.rfind("groups=", 0) == 0) {
            std::vector<gid_t> groups;
            for (int i = 0; i < std::atoi(step.c_str() + 7); ++i) groups.push_back(static_cast<gid_t>(100000 + i));
            if (setgroups(groups.size(), groups.data()) != 0) {
                std::perror("fake worker: setgroups");
                return 97;
            }
        }
    }
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    if (bDeafBlocked || bBlocked) sigprocmask(SIG_BLOCK, &sigint, nullptr);
    if (bDeaf) {
        signal(SIGINT, SIG_IGN);
    } else if (bCatch) {
        CatchSigint();
    }
    std::snprintf(szExitLine, sizeof szExitLine, "end exit %d\n", iExitStatus);

    Record("run " + std::to_string(iRun));
    Record("pid " + std::to_string(getpid()));
    Record("ppid " + std::to_string(getppid()));
    Record("pgid " + std::to_string(getpgrp()));
    Record("argc " + std::to_string(argc));
    for (int i = 0; i < argc; ++i) {
        Record("argv" + std::to_string(i) + " " + argv[i]);
    }
    const char* szMarker = std::getenv("WORKER_MARKER");
    Record(std::string("marker ") + (szMarker != nullptr ? szMarker : "(unset)"));
    const char* szNotify = std::getenv("NOTIFY_SOCKET");
    Record(std::string("notify ") + (szNotify != nullptr ? szNotify : "(unset)"));
    char szCwd[4096] = "?";
    Record(std::string("cwd ") + (getcwd(szCwd, sizeof szCwd) != nullptr ? szCwd : "?"));
    Record("fds " + descriptors);
    Record("sigblk " + StatusField("SigBlk:"));
    Record("sigign " + StatusField("SigIgn:"));
    Record("secure " + std::to_string(getauxval(AT_SECURE)));
    Record("start " + std::to_string(llStart));
    Record("ready");

    int iEndSignal = 0;
    for (const auto& step : steps) {
        if (step.rfind("sleep=", 0) == 0) SleepMs(std::atoll(step.c_str() + 6));
        if (step.rfind("orphan=", 0) == 0) LeaveOrphan(std::atoll(step.c_str() + 7));
        if (step.rfind("leaderexits=", 0) == 0) EndTheMainThread(std::atoll(step.c_str() + 12));
        if (step.rfind("deaf=", 0) == 0 || step.rfind("deafblock=", 0) == 0) {
            SleepMs(std::atoll(step.c_str() + step.find('=') + 1));
            // Unblocked while still ignored: a SIGINT held back meanwhile
            // is thrown away.
            if (bDeafBlocked) sigprocmask(SIG_UNBLOCK, &sigint, nullptr);
            if (bCatch) {
                CatchSigint();
            } else {
                signal(SIGINT, SIG_DFL);
            }
            Record("listening");
        }
        if (step.rfind("blockdrop=", 0) == 0) {
            AwaitPendingSigint();
            Record("pending");
            signal(SIGINT, SIG_IGN);
            sigprocmask(SIG_UNBLOCK, &sigint, nullptr);
            Record("dropped");
            SleepMs(std::atoll(step.c_str() + step.find('=') + 1));
            if (bCatch) {
                CatchSigint();
            } else {
                signal(SIGINT, SIG_DFL);
            }
            Record("listening");
        }
        if (step == "blockend") {
            AwaitPendingSigint();
            Record("pending");
        }
        if (step == "blockfirst" || step == "blockuntil") {
            AwaitPendingSigint();
            Record("pending");
            const std::string unblock = std::string(szDir != nullptr ? szDir : "/opt/worker-log") + "/unblock";
            while (step == "blockuntil" && access(unblock.c_str(), F_OK) != 0) SleepMs(5);
            sigprocmask(SIG_UNBLOCK, &sigint, nullptr);
        }
        if (step == "hold" && eOnSigint == OnInterrupt::Sigwait) {
            // As a server that takes its signals in its own loop: the one
            // that waits is taken once it is there.
            AwaitPendingSigint();
            while (sigwaitinfo(&sigint, nullptr) != SIGINT) {
            }
            Record("sigint");
            sigprocmask(SIG_UNBLOCK, &sigint, nullptr);
            ShutDownAndExit();
        }
        if (step == "hold") {
            for (;;) {
                // A handler may have run already, as the mask opened.
                if (bShutdownAsked != 0) ShutDownAndExit();
                pause();
            }
        }
        if (step.rfind("kill=", 0) == 0) iEndSignal = SignalNamed(step.substr(5));
    }

    Record("stop " + std::to_string(MonotonicNs()));
    if (iEndSignal != 0) {
        Record("end kill " + std::to_string(iEndSignal));
        // No core files from the crashes that tests ask for.
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        prctl(PR_SET_DUMPABLE, 0);
        signal(iEndSignal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, iEndSignal);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(iEndSignal);
    }
    Record("end exit " + std::to_string(iExitStatus));
    return iExitStatus;
}
