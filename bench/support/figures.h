#pragma once

// Clocks, statistics and the table line every benchmark prints for scripts/bench.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace morl::bench {

// Wall-clock time (CLOCK_MONOTONIC), in seconds.
double wallSeconds();
// CPU time of the calling thread: time the machine's other work took from it does not count.
double threadSeconds();
// CLOCK_MONOTONIC in nanoseconds, the clock the stamping entity writes into its lines.
long long monotonicNanoseconds();
// User and system time of this process and of its children that were waited for.
double ownCPUSeconds();
// The same for another process and its waited-for children, from /proc (clock ticks).
double processCPUSeconds(pid_t pid);
// The load average over the last minute.
double loadAverage();

double median(std::vector<double> values);
// The value below which a fraction p (0..1) of the values lie (nearest rank).
double percentile(std::vector<double> values, double p);
double lowest(const std::vector<double>& values);
double highest(const std::vector<double>& values);

// "1.234 s", "12.3 ms", "45 us" and the like: three significant digits in a fitting unit.
std::string formatSeconds(double seconds);
// "p50 <time>, p99 <time>" of latency samples.
std::string latencies(const std::vector<double>& samples);
// "350 MB", "8.0 MB".
std::string formatBytes(double bytes);
// "1.12x".
std::string formatRatio(double ratio);

// One row of the summary table, printed as a line that scripts/bench collects:
//   row<TAB>figure<TAB>morl<TAB>floor<TAB>ratio<TAB>goal<TAB>met|not met
void printRow(std::string_view figure, std::string_view morl, std::string_view floor,
              std::string_view ratio, std::string_view goal, bool met);

// Writes text to path, replacing it.
void writeFile(const std::string& path, std::string_view text);
// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Reads a numeric option "--name=value" or "--name value" from argv, removing it; returns
// fallback when it is absent.
double takeOption(int& argc, char** argv, std::string_view name, double fallback);
// Whether "--name" is among the arguments, removing it.
bool takeFlag(int& argc, char** argv, std::string_view name);

} // namespace morl::bench
