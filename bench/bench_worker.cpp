// The worker of the benchmark, built statically so that the dynamic loader
// stays out of the restart figures. It stamps CLOCK_MONOTONIC at the top of
// main and just before it exits, appending "start NS" and "stop NS" to the
// file that BENCH_STAMPS names, and runs for the milliseconds that the file
// BENCH_RUN_MS_FILE holds (read at each start, so the benchmark can change
// it between phases).
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

long long Stamp()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void Append(const char* path, const char* what, long long ns)
{
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%s %lld\n", what, ns);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        (void)!write(fd, line, static_cast<size_t>(length));
        close(fd);
    }
}

long long RunMs()
{
    const char* path = std::getenv("BENCH_RUN_MS_FILE");
    FILE* file = path != nullptr ? std::fopen(path, "re") : nullptr;
    long long ms = 5100;
    if (file != nullptr) {
        if (std::fscanf(file, "%lld", &ms) != 1) ms = 5100;
        std::fclose(file);
    }
    return ms;
}

}  // namespace

int main()
{
    const long long start = Stamp();
    const char* stamps = std::getenv("BENCH_STAMPS");
    if (stamps == nullptr) return 2;
    Append(stamps, "start", start);
    const long long ms = RunMs();
    const timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
    Append(stamps, "stop", Stamp());
    return 0;
}
