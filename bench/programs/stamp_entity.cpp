// An entity that prints a number of lines 2 ms apart, each stamped with CLOCK_MONOTONIC just
// before it is written, so that a reader can tell how long the line took to reach it. The
// entity id ends with the number of lines ("lines-1000"). Each line is written with its own
// call, unbuffered.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const char* count = std::strrchr(argv[2], '-');
    long lines = std::atol(count ? count + 1 : argv[2]);
    constexpr long intervalNs = 2000000;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (long i = 0; i < lines; ++i) {
        next.tv_nsec += intervalNs;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        char line[64];
        int n = std::snprintf(line, sizeof line, "stamp %lld line %ld\n",
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, i);
        if (::write(STDOUT_FILENO, line, static_cast<std::size_t>(n)) != n)
            return 1;
    }
    return 0;
}
