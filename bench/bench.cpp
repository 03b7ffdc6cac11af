// Benchmark of the restart path, the footprint and the idle cost of the
// watchdog, on an ordinary host and where clone3 is refused (as some
// container filters do), beside two bare loops (the floors: fork-exec-wait,
// and posix_spawn-wait, which copies nothing of its process) and the
// supervisors that operators would otherwise pick, where they are
// installed. Prints one markdown table per figure; asserts nothing.
//
// All contenders supervise the same static worker, run for 5.1 s so that no
// pause or throttle applies. They run side by side in one sandbox, their
// restarts staggered across the run so that they do not coincide, and
// drift of a noisy machine hits all of them alike.
#include "restart_code.h"
#include "sandbox.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;

namespace {

// The worker reads this file at each start, so a new value takes effect from the next run on and
// leaves a run in progress as it is. BenchEnv hands the path to the workers through the
// environment.
constexpr const char* kRunMsFile = "/opt/bench/run-ms";
// Twelve gaps lie between thirteen starts, which is why main waits for more than this number of
// starts.
constexpr int kGapsWanted = 12;
constexpr int kTracedCycles = 5;
// Seconds. The window must fit into one run of the worker: it opens at least 0.5 s after a start,
// and the idle phase sets the run to 26 s, which leaves about 5 s to spare.
constexpr double kIdleWindow = 20.0;
constexpr int kStopRounds = 10;

// One supervisor under test. The entries are brace-initialised by position, so the order of the
// fields matters. In main the name is the key of the result maps and must be unique; Compare gives
// all supervisors of one build the same name, so that their samples gather under one key. Each
// needs its own dir, since the stamps file in it is how its restarts are told apart from the
// others'.
struct Contender {
    enum Kind { Ours, Floor, Peer };
    std::string name;
    std::string binary;  // the supervising program
    std::string dir;     // /opt/bench/<id>
    Kind kind = Peer;
    int clone3Error = 0;  // ours: clone3 is refused, as some container filters do
    pid_t pid = 0;        // the supervising process
    std::string stamps() const { return dir + "/stamps"; }
};

// Index i in both vectors belongs to the same run of the worker. While a worker runs, starts is
// one longer than stops.
struct Stamps {
    std::vector<double> starts, stops;  // seconds
};

// Parses the whole file again at each call, so callers poll by calling it repeatedly. The worker
// appends to the file, so the counts grow through the phases, and a phase that waits for new
// starts compares with a count that it took beforehand.
Stamps ReadStamps(const Contender& c)
{
    Stamps s;
    std::istringstream in(ReadFile(c.stamps()));
    std::string what;
    long long ns = 0;
    while (in >> what >> ns) (what == "start" ? s.starts : s.stops).push_back(NsToSeconds(ns));
    return s;
}

std::vector<std::string> BenchEnv(const Contender& c)
{
    return {"BENCH_STAMPS=" + c.stamps(), std::string("BENCH_RUN_MS_FILE=") + kRunMsFile};
}

// Runs in the forked child and does not return: the program takes the child's place and keeps its
// PID, so the PID that fork gave the parent is the supervisor's. If execv fails, the child leaves
// by _exit, which does not flush the copy of the parent's stdio buffers that it inherited.
[[noreturn]] void ExecWithEnv(const Contender& c, const std::vector<std::string>& argv)
{
    // putenv keeps the pointer it is given instead of copying the text, and the strings of
    // BenchEnv die with the loop, hence the strdup.
    for (const auto& e : BenchEnv(c)) putenv(strdup(e.c_str()));
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

pid_t StartFloor(const Contender& c)
{
    const pid_t pid = fork();
    if (pid == 0) ExecWithEnv(c, {c.binary, kWorkerPath});
    return pid;
}

pid_t StartOurs(const Contender& c)
{
    LaunchOptions options;
    options.env = BenchEnv(c);
    options.clone3Error = c.clone3Error;
    options.program = c.binary;
    return Launch(options).supervisor;
}

// A second watchdog cannot run beside the first in one sandbox: they would
// share the single-instance lock and the PID file. This one gets a mount
// namespace of its own, with its own /run and queue directory, under a
// process that stays its parent. Returns the supervisor.
pid_t StartOursApart(const Contender& c)
{
    // Carries the supervisor's PID back from the process in between. Only the mount namespace is
    // new, not the PID namespace, so the number means the same on both sides.
    int report[2];
    if (pipe(report) != 0) return 0;
    if (fork() == 0) {
        close(report[0]);
        // Stays 0 if one of the steps below fails, and is written to the pipe all the same, so
        // that the caller gets an answer either way.
        pid_t supervisor = 0;
        // The order matters: the mounts are made private first, because under shared propagation
        // the two tmpfs mounts would show up in the caller's namespace as well and cover its /run
        // and queue. As a subreaper, this process becomes the parent of descendants whose own
        // parent exits.
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 &&
            mount("tmpfs", "/opt/velmorand/queue", "tmpfs", 0, "mode=0755") == 0 &&
            prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
            supervisor = StartOurs(c);
        }
        (void)!write(report[1], &supervisor, sizeof supervisor);
        // pause returns when a signal has been handled, hence the loop: the process has to stay as
        // long as the supervisor does.
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, the read below meets end of file if the
    // child dies before it writes, instead of blocking for good. The result is then 0.
    close(report[1]);
    pid_t supervisor = 0;
    (void)!read(report[0], &supervisor, sizeof supervisor);
    close(report[0]);
    return supervisor;
}

// The supervisor is given a service directory, whose run program main has already written as a
// copy of the worker. That has to be in place before this is called.
pid_t StartPeer(const Contender& c)
{
    const pid_t pid = fork();
    if (pid == 0) ExecWithEnv(c, {c.binary, c.dir + "/service"});
    return pid;
}

// Returns the rest of the line with its unit, such as "1234 kB", or "?" where the field is not
// found, which atoll turns into 0. The name must stand at the start of the line: otherwise
// "voluntary_ctxt_switches" would also match inside "nonvoluntary_ctxt_switches".
std::string Status(pid_t pid, const std::string& field)
{
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            std::string value = line.substr(field.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "?";
}

long long CpuTicks(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program's name in parentheses and may itself hold spaces or a
    // closing parenthesis, so the split starts after the last one. What follows begins with field
    // 3, the state, which is why the count below starts at 3 and reaches utime at 14 and stime at
    // 15.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// Nanoseconds that the process has spent on a CPU, as the scheduler counts
// them (the first field of /proc/PID/schedstat); CPU ticks are too coarse
// for one restart.
long long CpuNs(pid_t pid)
{
    return std::atoll(ReadFile("/proc/" + std::to_string(pid) + "/schedstat").c_str());
}

// Interpolates between the two nearest ranks and takes its argument by value because it sorts it.
// For 10, 20, 30, 40 and p = 0.9 the rank is 2.7, so the result is 30 + 10 * 0.7 = 37. No values
// give 0, which the tables print as such.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double rank = p * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(rank);
    // At p = 1 the rank is the last index, and the minimum keeps the upper neighbour inside the
    // vector.
    const auto high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

std::string Fixed(double value, int decimals = 1)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Machine()
{
    utsname u = {};
    uname(&u);
    std::string cpu = "?";
    std::istringstream in(ReadFile("/proc/cpuinfo"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    return std::string(u.sysname) + " " + u.release + " " + u.machine + ", " + cpu + ", " +
           std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs";
}

// strace -c on the supervising process alone, over kTracedCycles restarts.
struct Trace {
    // Negative means that no figure could be worked out; the footprint table tests for that before
    // it prints.
    double callsPerCycle = -1;
    std::string breakdown;
};

// Attaches one strace to each supervisor, lets them all run through the same stretch of restarts,
// then stops the tracers and divides the calls by the restarts in the stamps. Without strace the
// map is empty. Tracing slows the traced process, so main takes its gap and CPU figures before it
// calls this.
std::map<std::string, Trace> TraceSyscalls(const std::vector<Contender>& contenders)
{
    std::map<std::string, Trace> traces;
    if (access("/usr/bin/strace", X_OK) != 0) return traces;
    std::map<std::string, pid_t> tracers;
    std::map<std::string, std::size_t> startsBefore;
    for (const auto& c : contenders) {
        const pid_t tracer = fork();
        if (tracer == 0) {
            // strace says on standard error when it has attached.
            const int null = open("/dev/null", O_RDWR);
            const int log = open((c.dir + "/strace.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 1);
            dup2(log, 2);
            execl("/usr/bin/strace", "strace", "-c", "-o", (c.dir + "/strace").c_str(), "-p",
                  std::to_string(c.pid).c_str(), nullptr);
            _exit(127);
        }
        tracers[c.name] = tracer;
        WaitUntil([&] { return ReadFile(c.dir + "/strace.log").find("attached") != std::string::npos; }, 10);
        // Counted once strace has attached, so that restarts from before the trace do not enter
        // the divisor.
        startsBefore[c.name] = ReadStamps(c).starts.size();
    }
    WaitUntil(
        [&] {
            return std::all_of(contenders.begin(), contenders.end(), [&](const Contender& c) {
                return ReadStamps(c).starts.size() >= startsBefore[c.name] + kTracedCycles;
            });
        },
        kTracedCycles * 5.1 + 20);
    // The start stamp comes from the worker, so the supervisor may still be making the calls that
    // follow a launch when the last one is seen. The pause leaves it time to go back to waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& c : contenders) {
        // On SIGINT strace detaches and writes its summary; waiting for its exit makes sure that
        // the file is complete before it is read.
        kill(tracers[c.name], SIGINT);
        waitpid(tracers[c.name], nullptr, 0);
        const int cycles = static_cast<int>(ReadStamps(c).starts.size() - startsBefore[c.name]);
        std::istringstream in(ReadFile(c.dir + "/strace"));
        long long total = 0;
        std::string breakdown;
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string w; fields >> w;) words.push_back(w);
            // Data rows begin with a percentage, whereas the heading and the dashed rules do not.
            // The columns are percentage, seconds, microseconds per call, calls, errors and name.
            // The errors column may be blank, so a row has five or six words: the calls are found
            // from the front, at index 3, and the name from the back.
            if (words.size() < 5 || !std::isdigit(static_cast<unsigned char>(words[0][0]))) continue;
            const std::string name = words.back();
            const long long calls = std::atoll(words[3].c_str());
            // The wait that the attach interrupted comes back as restart_syscall.
            if (name == "total" || name == "restart_syscall") continue;
            total += calls;
            // Ten calls of read over five cycles become "read 2.0".
            breakdown += (breakdown.empty() ? "" : ", ") + name + " " + Fixed(static_cast<double>(calls) / cycles, 1);
        }
        traces[c.name] = {cycles > 0 ? static_cast<double>(total) / cycles : -1, breakdown};
    }
    return traces;
}

void Row(const std::vector<std::string>& cells)
{
    std::string line = "|";
    for (const auto& cell : cells) line += " " + cell + " |";
    std::printf("%s\n", line.c_str());
}

void Header(const std::string& title, const std::vector<std::string>& columns)
{
    std::printf("\n### %s\n\n", title.c_str());
    Row(columns);
    std::string rule = "|";
    for (std::size_t i = 0; i < columns.size(); ++i) rule += "---|";
    std::printf("%s\n", rule.c_str());
}

// Goes to standard error, so that standard output holds just the report and can be redirected to a
// file.
void Progress(const std::string& text)
{
    std::fprintf(stderr, "bench: %s\n", text.c_str());
}

}  // namespace

// The comparison of this build's restart path with an earlier one's
// (bench/run --baseline): `kCompared` supervisors of each side by side, each
// in a mount namespace of its own, on the same static worker; each one's
// CPU per restart, over about `kComparedRestarts` restarts, is one sample.
// The verdict rests on the difference of the two means and its 95 %
// interval (Welch's), against a margin: no slower within it, slower by more
// than it, or that this run cannot tell.
constexpr int kCompared = 20;
constexpr int kComparedRestarts = 10;
// In microseconds. Both ends of the interval are held against it, in the printed verdict and in
// the exit status.
constexpr double kMarginUs = 2.0;

// The two-sided 97.5 % point of Student's t for `degrees` of freedom, from
// a table, the normal's 1.96 beyond it.
double TQuantile(double degrees)
{
    static const double aPoints[] = {12.71, 4.30, 3.18, 2.78, 2.57, 2.45, 2.36, 2.31, 2.26, 2.23,
                                      2.20, 2.18, 2.16, 2.14, 2.13, 2.12, 2.11, 2.10, 2.09, 2.09,
                                      2.08, 2.07, 2.07, 2.06, 2.06, 2.06, 2.05, 2.05, 2.05, 2.04};
    // Fractions are cut off: 12.9 degrees use the entry for 12, 2.18. Fewer degrees have the
    // larger quantile, so the cut can widen the interval but not narrow it. Values below 1 are
    // raised to 1, which keeps the index from falling below the table.
    const auto index = static_cast<std::size_t>(degrees < 1 ? 1 : degrees);
    return index <= 30 ? aPoints[index - 1] : index <= 60 ? 2.00 : 1.96;
}

struct Spread {
    double mean = 0;
    double variance = 0;
    std::size_t count = 0;
};

// Uses the sample variance, with n - 1 as the divisor: 2, 4 and 9 have the mean 5 and the variance
// (9 + 1 + 16) / 2 = 13. An empty vector gives zeros and a single value the variance 0, neither of
// which says anything about scatter, so Compare asks for at least two.
Spread SpreadOf(const std::vector<double>& values)
{
    Spread spread;
    spread.count = values.size();
    for (const double value : values) spread.mean += value;
    spread.mean /= static_cast<double>(values.empty() ? 1 : values.size());
    for (const double value : values) spread.variance += (value - spread.mean) * (value - spread.mean);
    spread.variance /= static_cast<double>(values.size() > 1 ? values.size() - 1 : 1);
    return spread;
}

// A sandbox with the static worker in place, run for 5.1 s at a time.
// Returns the worker's program, or an empty one, having said why.
std::string PrepareBench()
{
    // Has to come before the writes below, which are meant for the sandbox's own directories.
    const std::string failure = PrepareSandbox();
    if (!failure.empty()) {
        std::fprintf(stderr, "bench: cannot make a private namespace: %s\n", failure.c_str());
        return "";
    }
    const std::string worker = ReadFile(BuiltProgram("bench-worker"));
    WriteFile(kWorkerPath, worker, 0755);
    mkdir("/opt/bench", 0755);
    WriteFile(kRunMsFile, "5100");
    return worker;
}

// The code that one restart of each build runs, traced one instruction at
// a time: exact, where the CPU figures are noisy. Each supervisor is traced
// past its first restart, which binds the C library's functions lazily.
void PrintRestartCode(const std::string& baseline, const std::string& label)
{
    const std::string watchdog = BuiltProgram("zevuzizu-watchdog");
    Contender builds[] = {{"now", watchdog, "/opt/bench/code-now", Contender::Ours},
                          {label, baseline, "/opt/bench/code-before", Contender::Ours}};
    Progress("the code of a restart of each build, traced once");
    for (auto& c : builds) {
        mkdir(c.dir.c_str(), 0755);
        c.pid = StartOursApart(c);
    }
    // Two starts mean that one restart is behind each supervisor.
    WaitUntil([&] { return ReadStamps(builds[0]).starts.size() >= 2 && ReadStamps(builds[1]).starts.size() >= 2; },
              20);
    Header("User code of one restart, traced (a restart finds it cold: each line is fetched from memory)",
           {"build", "instructions", "lines of code", "of the program", "of the C library", "of the vDSO", "others"});
    for (const auto& c : builds) {
        const RestartCode code = TraceRestartCode(c.pid, 10);
        if (!code.failure.empty()) {
            // Padded with empty cells to the seven columns of the header.
            Row({c.name, "cannot tell: " + code.failure, "", "", "", "", ""});
            continue;
        }
        std::size_t all = 0, program = 0, library = 0, vdso = 0;
        for (const auto& [object, lines] : code.lines) {
            all += lines;
            // The traced objects go by file name, so the directory is cut off the binary's path
            // before the comparison. What fits none of the three groups lands in the last column
            // by subtraction, so the columns add up to the total.
            if (object == c.binary.substr(c.binary.rfind('/') + 1)) {
                program += lines;
            } else if (object.rfind("libc.so", 0) == 0) {
                library += lines;
            } else if (object == "[vdso]") {
                vdso += lines;
            }
        }
        Row({c.name, std::to_string(code.instructions), std::to_string(all), std::to_string(program),
             std::to_string(library), std::to_string(vdso), std::to_string(all - program - library - vdso)});
    }
    KillLeftovers();
}

// The result becomes the exit status of the program: 0 for no slower within the margin, 3 for
// slower by more than it, 2 where the run cannot tell, and 1 where it could not be measured.
int Compare(const std::string& baseline, const std::string& label)
{
    if (PrepareBench().empty()) return 1;
    if (const char* trace = std::getenv("ZW_BENCH_TRACE_CODE"); trace != nullptr && std::strcmp(trace, "1") == 0) {
        PrintRestartCode(baseline, label);
    }
    std::vector<Contender> contenders;
    // Each pair starts in the other order from the one before: the same
    // build side by side with itself was 2.4 µs [0.1, 4.7] dearer per
    // restart, over 8 runs, where the one started first in every pair, and
    // where a supervisor stands in the stagger must favour neither build.
    for (int i = 0; i < kCompared; ++i) {
        // The names are fixed because they are the keys under which the samples are pooled; the
        // caller's label is used for printing alone. The number in the directory keeps the stamps
        // of each supervisor apart.
        Contender now = {"now", BuiltProgram("zevuzizu-watchdog"), "/opt/bench/now-" + std::to_string(i),
                         Contender::Ours};
        Contender before = {"before", baseline, "/opt/bench/before-" + std::to_string(i), Contender::Ours};
        if (i % 2 == 0) {
            contenders.push_back(now);
            contenders.push_back(before);
        } else {
            contenders.push_back(before);
            contenders.push_back(now);
        }
    }
    Progress("restart path: " + std::to_string(kCompared) + " supervisors of each build side by side, about " +
             std::to_string((kComparedRestarts + 2) * 51 / 10) + " s");
    // Forty supervisors divide the 5.1 s of a run into steps of 0.1275 s, so the launches, and
    // with them the restarts, spread over one whole cycle.
    const double stagger = 5.1 / static_cast<double>(contenders.size());
    for (auto& c : contenders) {
        mkdir(c.dir.c_str(), 0755);
        c.pid = StartOursApart(c);
        std::this_thread::sleep_for(std::chrono::duration<double>(stagger));
    }
    struct CpuSample {
        long long ns = 0;
        std::size_t starts = 0;
    };
    std::vector<CpuSample> firstSeen(contenders.size()), lastSeen(contenders.size());
    WaitUntil(
        [&] {
            bool all = true;
            for (std::size_t i = 0; i < contenders.size(); ++i) {
                const std::size_t starts = ReadStamps(contenders[i]).starts.size();
                // A start count of 0 marks a supervisor not yet sampled, so each is sampled once,
                // as soon as its first worker has stamped. The CPU spent on coming up until then
                // is in the first reading and drops out of the difference.
                if (firstSeen[i].starts == 0 && starts >= 1) firstSeen[i] = {CpuNs(contenders[i].pid), starts};
                all = all && firstSeen[i].starts != 0;
            }
            return all;
        },
        30);
    WaitUntil(
        [&] {
            return std::all_of(contenders.begin(), contenders.end(), [&](const Contender& c) {
                return ReadStamps(c).starts.size() > static_cast<std::size_t>(kComparedRestarts);
            });
        },
        (kComparedRestarts + 3) * 5.1 + 30);
    std::map<std::string, std::vector<double>> perRestart;
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        lastSeen[i] = {CpuNs(contenders[i].pid), ReadStamps(contenders[i]).starts.size()};
        // Leaves out a supervisor that did not start, or did not restart after its first sample;
        // for the latter the division below would be by zero.
        if (firstSeen[i].starts == 0 || lastSeen[i].starts <= firstSeen[i].starts) continue;
        // If the CPU time goes from 2,000,000 to 8,000,000 ns while the starts go from 1 to 11,
        // the sample is 6000 µs / 10 = 600 µs. It is one sample however many restarts it spans,
        // since the scatter that counts is the one between supervisors.
        perRestart[contenders[i].name].push_back(static_cast<double>(lastSeen[i].ns - firstSeen[i].ns) / 1e3 /
                                                 static_cast<double>(lastSeen[i].starts - firstSeen[i].starts));
    }
    KillLeftovers();
    const Spread now = SpreadOf(perRestart["now"]);
    const Spread before = SpreadOf(perRestart["before"]);
    // Besides giving too little to judge by, a count of 1 would put a zero divisor into the
    // degrees of freedom below.
    if (now.count < 2 || before.count < 2) {
        std::printf("restart path: too few supervisors restarted to judge (%zu and %zu)\n", now.count, before.count);
        return 1;
    }
    // Welch: the difference of the means, its standard error, and the
    // degrees of freedom of that error.
    const double a = now.variance / static_cast<double>(now.count);
    const double b = before.variance / static_cast<double>(before.count);
    const double error = std::sqrt(a + b);
    const double degrees = (a + b) * (a + b) /
                           (a * a / static_cast<double>(now.count - 1) + b * b / static_cast<double>(before.count - 1));
    const double difference = now.mean - before.mean;
    const double low = difference - TQuantile(degrees) * error;
    const double high = difference + TQuantile(degrees) * error;
    // The interval as a whole has to lie on one side of the margin. With 2 µs, [0.5, 1.5] is no
    // slower although it lies above zero, [2.1, 4.0] is slower, and [0.5, 3.0] cannot tell. The
    // return value below applies the same tests and has to change along with these.
    const char* verdict = high <= kMarginUs ? "no slower than"
                          : low > kMarginUs ? "slower than"
                                            : "cannot tell against";
    std::printf("restart path, CPU of the supervisor per restart: now %s µs (%zu supervisors), %s %s µs (%zu); "
                "difference %s µs, 95 %% interval [%s, %s]: %s %s within %s µs\n",
                Fixed(now.mean, 1).c_str(), now.count, label.c_str(), Fixed(before.mean, 1).c_str(), before.count,
                Fixed(difference, 1).c_str(), Fixed(low, 1).c_str(), Fixed(high, 1).c_str(), verdict, label.c_str(),
                Fixed(kMarginUs, 0).c_str());
    // For bench/run, which weighs several runs' differences together.
    if (const char* record = std::getenv("ZW_BENCH_COMPARE_RECORD"); record != nullptr && *record != '\0') {
        // Opened for appending, so that each run adds one line: difference, standard error and
        // degrees of freedom.
        if (FILE* file = std::fopen(record, "a"); file != nullptr) {
            std::fprintf(file, "%.4f %.4f %.2f\n", difference, error, degrees);
            std::fclose(file);
        }
    }
    return high <= kMarginUs ? 0 : low > kMarginUs ? 3 : 2;
}

// Measures in phases that build on one another: gaps and CPU first, undisturbed, then the traced
// restarts, memory and the idle window on the same running supervisors, and last the stop latency
// in a newly prepared sandbox. The report is printed after the last phase, so a run that breaks
// off leaves no tables.
int main()
{
    if (const char* compare = std::getenv("ZW_BENCH_COMPARE"); compare != nullptr && *compare != '\0') {
        const char* label = std::getenv("ZW_BENCH_BASELINE_NAME");
        return Compare(compare, label != nullptr ? label : compare);
    }
    const std::string worker = PrepareBench();
    if (worker.empty()) return 1;

    const std::string watchdog = BuiltProgram("zevuzizu-watchdog");
    // The first entry has to remain this build of the watchdog without a refused clone3: the start
    // loop launches it straight into the sandbox, and the stop rounds use it again by its index.
    std::vector<Contender> contenders = {
        {"zevuzizu-watchdog", watchdog, "/opt/bench/ours", Contender::Ours},
        {"zevuzizu-watchdog, clone3 refused", watchdog, "/opt/bench/ours-no-clone3", Contender::Ours, EPERM},
        {"floor: fork, exec, wait", BuiltProgram("bench-floor"), "/opt/bench/floor", Contender::Floor},
        {"floor: posix_spawn, wait", BuiltProgram("bench-floor-spawn"), "/opt/bench/floor-spawn", Contender::Floor},
    };
    // An earlier build of the watchdog, side by side with this one: its
    // cost beside today's, measured in the same run (bench/run --baseline).
    if (const char* baseline = std::getenv("ZW_BENCH_BASELINE"); baseline != nullptr && *baseline != '\0') {
        const char* label = std::getenv("ZW_BENCH_BASELINE_NAME");
        // Inserted second, so that index 0 keeps its meaning.
        contenders.insert(contenders.begin() + 1,
                          {std::string("zevuzizu-watchdog, before (") + (label != nullptr ? label : baseline) + ")",
                           baseline, "/opt/bench/ours-before", Contender::Ours});
    }
    const struct {
        const char* name;
        const char* binary;
        const char* package;
    } peers[] = {
        {"runit runsv", "/usr/bin/runsv", "runit"},
        {"daemontools supervise", "/usr/bin/supervise", "daemontools"},
        {"s6 s6-supervise", "/usr/bin/s6-supervise", "s6"},
    };
    std::vector<std::string> notes;
    for (const auto& peer : peers) {
        if (access(peer.binary, X_OK) == 0) {
            // Three initialisers leave the kind at its default, Peer, and the start loop goes by
            // that.
            contenders.push_back({peer.name, peer.binary, std::string("/opt/bench/") + peer.package});
        } else {
            notes.push_back(std::string(peer.name) + ": not installed (Debian package " + peer.package +
                              "; bench/run --install-peers installs it as root)");
        }
    }
    for (auto& c : contenders) {
        mkdir(c.dir.c_str(), 0755);
        mkdir((c.dir + "/service").c_str(), 0755);
        WriteFile(c.dir + "/service/run", worker, 0755);
    }

    Progress("restart gaps: " + std::to_string(contenders.size()) + " contenders side by side, about a minute");
    const double stagger = 5.1 / static_cast<double>(contenders.size());
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        auto& c = contenders[i];
        // Index 0 is launched directly and has the sandbox's /run to itself; the further watchdogs
        // each go into a mount namespace of their own.
        c.pid = c.kind == Contender::Floor ? StartFloor(c)
                : c.kind == Contender::Peer  ? StartPeer(c)
                : i == 0                     ? StartOurs(c)
                                             : StartOursApart(c);
        std::this_thread::sleep_for(std::chrono::duration<double>(stagger));
    }
    // The CPU that each supervising process spends from its first restart
    // on: nothing but its restarts, since the worker runs 5.1 s and none of
    // them does anything while it waits.
    struct CpuSample {
        long long ns = 0;
        std::size_t starts = 0;
    };
    std::map<std::string, CpuSample> cpuFirst, cpuLast;
    WaitUntil(
        [&] {
            for (const auto& c : contenders) {
                const std::size_t starts = ReadStamps(c).starts.size();
                if (cpuFirst.count(c.name) == 0 && starts >= 1) cpuFirst[c.name] = {CpuNs(c.pid), starts};
            }
            return cpuFirst.size() == contenders.size();
        },
        30);
    const bool gathered = WaitUntil(
        [&] {
            return std::all_of(contenders.begin(), contenders.end(),
                               [](const Contender& c) { return ReadStamps(c).starts.size() > kGapsWanted; });
        },
        (kGapsWanted + 2) * 5.1 + 30);
    if (!gathered) Progress("some contender did not restart as expected; its row has fewer gaps");
    // Read before strace attaches, because traced system calls would cost the supervisors extra
    // time.
    for (const auto& c : contenders) cpuLast[c.name] = {CpuNs(c.pid), ReadStamps(c).starts.size()};

    std::map<std::string, std::vector<double>> gaps;
    for (const auto& c : contenders) {
        const Stamps s = ReadStamps(c);
        // Pairs the end of a run with the start of the one after it. The last start has no
        // successor, and the run in progress has no stop yet, hence both bounds. A stop at 5.1000
        // s and a start at 5.1004 s make a gap of 400 µs.
        for (std::size_t i = 0; i + 1 < s.starts.size() && i < s.stops.size(); ++i) {
            gaps[c.name].push_back((s.starts[i + 1] - s.stops[i]) * 1e6);
        }
    }

    Progress("system calls per restart cycle, strace -c on each supervisor");
    const auto traces = TraceSyscalls(contenders);

    std::map<std::string, std::pair<std::string, std::string>> memory;
    for (const auto& c : contenders) memory[c.name] = {Status(c.pid, "VmRSS"), Status(c.pid, "VmHWM")};

    Progress("idle cost over " + Fixed(kIdleWindow, 0) + " s while the worker runs");
    WriteFile(kRunMsFile, "26000");
    std::map<std::string, std::size_t> startsAtSwitch;
    // Counted after the file was written, so a start beyond this count has read the new 26 s.
    // Workers already running still end after 5.1 s, and their restart must not fall into the idle
    // window.
    for (const auto& c : contenders) startsAtSwitch[c.name] = ReadStamps(c).starts.size();
    struct Sample {
        double at = 0;
        long long ticks = 0, voluntary = 0, involuntary = 0;
    };
    std::map<std::string, Sample> first, last;
    const auto sample = [](pid_t pid) {
        return Sample{Now(), CpuTicks(pid), std::atoll(Status(pid, "voluntary_ctxt_switches").c_str()),
                      std::atoll(Status(pid, "nonvoluntary_ctxt_switches").c_str())};
    };
    WaitUntil(
        [&] {
            for (const auto& c : contenders) {
                const Stamps s = ReadStamps(c);
                // Half a second after the start, the work of the restart itself is out of the way.
                // The difference makes sense because the stamps and Now() have to be on the same
                // clock.
                if (first.count(c.name) == 0 && s.starts.size() > startsAtSwitch[c.name] &&
                    Now() - s.starts.back() >= 0.5) {
                    first[c.name] = sample(c.pid);
                }
                if (first.count(c.name) != 0 && last.count(c.name) == 0 && Now() - first[c.name].at >= kIdleWindow) {
                    last[c.name] = sample(c.pid);
                }
            }
            return last.size() == contenders.size();
        },
        60);
    KillLeftovers();

    Progress("stop latency, " + std::to_string(kStopRounds) + " rounds");
    // The new sandbox needs the worker, the directory and the run length put in place again.
    PrepareSandbox();
    WriteFile(kWorkerPath, worker, 0755);
    mkdir("/opt/bench", 0755);
    mkdir("/opt/bench/ours", 0755);
    WriteFile(kRunMsFile, "26000");
    std::vector<double> stops;
    for (int round = 0; round < kStopRounds; ++round) {
        const Contender& ours = contenders[0];
        const pid_t supervisor = StartOurs(ours);
        // Each round is expected to add one start to the stamps, so round 3 begins with three on
        // file and waits for the fourth.
        const auto before = static_cast<std::size_t>(round);
        WaitUntil([&] { return ReadStamps(ours).starts.size() > before; }, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double sent = Now();
        kill(supervisor, SIGTERM);
        // waitpid blocks just for a child of the calling process. That is why the rounds use
        // StartOurs: a supervisor from StartOursApart belongs to the process in between, and the
        // call would return at once.
        waitpid(supervisor, nullptr, 0);
        stops.push_back((Now() - sent) * 1e6);
        KillLeftovers();
    }

    const auto s6 = gaps.find("s6 s6-supervise");
    // In microseconds: a median of 1,000,700 yields a note with 700.0 µs. Below 0.9 s the second
    // is evidently not in the gap, and the note is left out.
    if (s6 != gaps.end() && Percentile(s6->second, 0.5) > 900000) {
        notes.push_back("s6-supervise waits a second after each death of ./run before it starts the next "
                          "(strace shows a 1 s ppoll timeout once ./finish is done), so its gap holds that second; "
                          "its median less the second is " +
                          Fixed(Percentile(s6->second, 0.5) - 1e6) + " µs");
    }
    std::printf("## zevuzizu-watchdog benchmark\n\nMachine: %s. Run as %s.\n", Machine().c_str(),
                MachineRoot() ? "root" : "an unprivileged user");
    for (const auto& line : notes) std::printf("\n- %s", line.c_str());
    if (!notes.empty()) std::printf("\n");
    std::printf("\nThe contenders ran side by side on the same static worker, their restarts staggered.\n");

    // The keys repeat the names in the contender list letter by letter. A name that does not match
    // finds an empty vector, its median is 0, and the ratios print as 0.00.
    const double forkFloor = Percentile(gaps["floor: fork, exec, wait"], 0.5);
    const double spawnFloor = Percentile(gaps["floor: posix_spawn, wait"], 0.5);
    const auto ratio = [](double median, double floor) { return Fixed(floor > 0 ? median / floor : 0, 2); };
    Header("Restart gap: last moment of a worker to the first of the next (µs)",
           {"supervisor", "restarts", "median", "p90", "min", "max", "median / fork floor",
            "median / posix_spawn floor"});
    for (const auto& c : contenders) {
        const auto& g = gaps[c.name];
        Row({c.name, std::to_string(g.size()), Fixed(Percentile(g, 0.5)), Fixed(Percentile(g, 0.9)),
             Fixed(g.empty() ? 0 : *std::min_element(g.begin(), g.end())),
             Fixed(g.empty() ? 0 : *std::max_element(g.begin(), g.end())), ratio(Percentile(g, 0.5), forkFloor),
             ratio(Percentile(g, 0.5), spawnFloor)});
    }

    // Nanoseconds become microseconds, and the result is 0 where a sample is missing or no restart
    // lies between the two. The ratios then print 0.00 instead of dividing by a floor of zero.
    const auto cpuPerRestart = [&](const std::string& name) {
        const auto from = cpuFirst.find(name);
        const auto to = cpuLast.find(name);
        if (from == cpuFirst.end() || to == cpuLast.end() || to->second.starts <= from->second.starts) return 0.0;
        return static_cast<double>(to->second.ns - from->second.ns) / 1e3 /
               static_cast<double>(to->second.starts - from->second.starts);
    };
    const double forkCpu = cpuPerRestart("floor: fork, exec, wait");
    const double spawnCpu = cpuPerRestart("floor: posix_spawn, wait");
    Header("CPU of the supervising process per restart, from /proc/PID/schedstat (µs)",
           {"supervisor", "restarts", "CPU per restart", "/ fork floor", "/ posix_spawn floor"});
    for (const auto& c : contenders) {
        const double cpu = cpuPerRestart(c.name);
        const std::size_t restarts = cpuLast.count(c.name) == 0 || cpuFirst.count(c.name) == 0
                                         ? 0
                                         : cpuLast[c.name].starts - cpuFirst[c.name].starts;
        Row({c.name, std::to_string(restarts), Fixed(cpu), ratio(cpu, forkCpu), ratio(cpu, spawnCpu)});
    }

    Header("Footprint of the supervising process",
           {"supervisor", "VmRSS", "VmHWM", "binary size", "system calls per restart", "of which"});
    for (const auto& c : contenders) {
        struct stat st = {};
        const std::string size = stat(c.binary.c_str(), &st) != 0
                                     ? "-"
                                     : std::to_string(st.st_size / 1024) + " KiB";
        const auto trace = traces.find(c.name);
        const bool traced = trace != traces.end() && trace->second.callsPerCycle >= 0;
        Row({c.name, memory[c.name].first, memory[c.name].second, size,
             traced ? Fixed(trace->second.callsPerCycle) : "strace not installed (Debian package strace)",
             traced ? trace->second.breakdown : "-"});
    }

    Header("Idle cost while the worker runs (" + Fixed(kIdleWindow, 0) + " s window)",
           {"supervisor", "CPU ticks", "voluntary switches", "involuntary switches"});
    for (const auto& c : contenders) {
        // The closing sample is missing if the window did not complete before the wait ran out,
        // even where an opening one was taken.
        if (last.count(c.name) == 0) {
            Row({c.name, "not measured", "-", "-"});
            continue;
        }
        Row({c.name, std::to_string(last[c.name].ticks - first[c.name].ticks),
             std::to_string(last[c.name].voluntary - first[c.name].voluntary),
             std::to_string(last[c.name].involuntary - first[c.name].involuntary)});
    }

    Header("Stop latency: SIGTERM to the supervisor's exit, worker dies of SIGINT (µs)",
           {"supervisor", "rounds", "median", "min", "max"});
    // Each round adds one value, so the vector is not empty and the minimum and maximum can be
    // dereferenced without a test.
    Row({contenders[0].name, std::to_string(stops.size()), Fixed(Percentile(stops, 0.5)),
         Fixed(*std::min_element(stops.begin(), stops.end())), Fixed(*std::max_element(stops.begin(), stops.end()))});
    return 0;
}
