#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morl::bench {

// Starts program as the daemon starts an entity script (standard input from /dev/null,
// standard output and error on one close-on-exec pipe, every other descriptor closed, default
// signal dispositions, an empty mask, vfork semantics), with args after the program name and
// env as its whole environment; passes its output to onOutput as it arrives (with the
// CLOCK_MONOTONIC time in nanoseconds at which each read returned), then waits for it.
// Returns the wait status.
int spawnAndRead(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env,
                 const std::function<void(std::string_view, long long)>& onOutput = {});

// Starts argv (its program searched in PATH) with standard input, output and error on
// /dev/null, and returns its process id.
int spawnQuiet(const std::vector<std::string>& argv);

// Starts program with args, output to /dev/null, and returns its process id.
int spawnDetached(const std::string& program, const std::vector<std::string>& args);

} // namespace morl::bench
