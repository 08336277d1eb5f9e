/*
 * Reads clocks and CPU counters, reduces samples to single numbers, and formats them for a table
 * row on standard output. The clock and CPU readings have no useful zero, so a duration is the
 * difference of two readings from the same function. The statistics give 0 for an empty sample
 * set. The option readers edit argc and argv in place, so arguments they do not recognise stay for
 * the next reader.
 */
#include "support/figures.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace morl::bench {

namespace {

double clockSeconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

std::string threeDigits(double value, const char* unit) {
    char text[64];
    int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

} // namespace

double wallSeconds() {
    return clockSeconds(CLOCK_MONOTONIC);
}

double threadSeconds() {
    return clockSeconds(CLOCK_THREAD_CPUTIME_ID);
}

long long monotonicNanoseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // Integer arithmetic keeps the nanoseconds exact, which a double loses once the clock value is
    // large.
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

double ownCPUSeconds() {
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
           seconds(children.ru_stime);
}

double processCPUSeconds(pid_t pid) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name in parentheses may itself hold spaces and parentheses, so the fields are
    // counted from the last one. A process that is gone gives an empty text and so 0.
    std::size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    // Skipping ") " puts the reader at field 3, so i is the field's number in the stat line. Field
    // 3 is a letter, and stod sees fields 14 to 17 alone.
    for (int i = 3; fields >> field && i <= 17; ++i)
        if (i >= 14) // utime, stime, cutime, cstime
            ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Returns -1 when the file cannot be opened or parsed.
double loadAverage() {
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1;
        std::fclose(f);
    }
    return load;
}

// Sorts its own copy, so the caller's samples keep their order. An even count averages the middle
// two: 1, 2, 3, 4 gives 2.5.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Ranks count from 1: with 10 samples, p = 0.5 gives rank 5, index 4. The clamp lifts the rank
    // 0 of p = 0 to the lowest sample.
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double lowest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double highest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Anything below a millisecond stays in microseconds, so 5e-7 s prints as "0.50 us".
std::string formatSeconds(double s) {
    if (s >= 1)
        return threeDigits(s, "s");
    if (s >= 1e-3)
        return threeDigits(s * 1e3, "ms");
    return threeDigits(s * 1e6, "us");
}

std::string latencies(const std::vector<double>& samples) {
    return "p50 " + formatSeconds(percentile(samples, 0.5)) + ", p99 " +
           formatSeconds(percentile(samples, 0.99));
}

// The units are powers of 1000, not of 1024, and 500 bytes prints as "0.50 kB".
std::string formatBytes(double bytes) {
    if (bytes >= 1e9)
        return threeDigits(bytes / 1e9, "GB");
    if (bytes >= 1e6)
        return threeDigits(bytes / 1e6, "MB");
    return threeDigits(bytes / 1e3, "kB");
}

std::string formatRatio(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", ratio);
    return text;
}

void printRow(std::string_view figure, std::string_view morl, std::string_view floor,
              std::string_view ratio, std::string_view goal, bool met) {
    // Fields are not escaped, so a tab or line feed in one would break the columns.
    std::string line = "row\t";
    for (std::string_view field : {figure, morl, floor, ratio, goal})
        line.append(field).append("\t");
    line.append(met ? "met" : "not met").append("\n");
    std::fputs(line.c_str(), stdout);
    // Standard output is fully buffered on a pipe; the flush hands the row over at once.
    std::fflush(stdout);
}

void writeFile(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Reads up to the end of the file instead of asking for its size, because files in /proc report a
// size of 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Kept arguments move down over the removed ones: "prog --n 5 x" becomes "prog x" with argc 2. The
// last occurrence wins, text that is no number reads as 0, and a final "--name" without a value
// stays in argv.
double takeOption(int& argc, char** argv, std::string_view name, double fallback) {
    std::string flag = "--" + std::string(name);
    double value = fallback;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == flag && i + 1 < argc)
            value = std::atof(argv[++i]);
        else if (arg.starts_with(flag + "="))
            value = std::atof(argv[i] + flag.size() + 1);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return value;
}

bool takeFlag(int& argc, char** argv, std::string_view name) {
    std::string flag = "--" + std::string(name);
    bool found = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        // An exact match of the text, so "--name=1" is not taken as the flag.
        if (argv[i] == flag)
            found = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return found;
}

} // namespace morl::bench
