#include "monotonic_clock.h"

#include <ctime>

[[gnu::hot]] long long MonotonicMs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(now.tv_sec) * 1000) + (now.tv_nsec / 1000000);
}
