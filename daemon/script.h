#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "reply.h"

namespace morl {

// Where a script is found and the project it works for: the same for every script of a run.
struct ScriptContext {
    std::string_view entitiesDir; // the kind is appended as it is
    std::string_view projectDir;  // the job's working directory, the script's MORL_PWD
    // When the run began, in microseconds of CLOCK_MONOTONIC (what systemd's
    // *TimestampMonotonic properties count): the script's MORL_JOB_STARTED.
    std::uint64_t jobStarted = 0;
    // For a triggered update, when the last action that collected a trigger prefix matching
    // the document ended (same clock), so that a kind can tell whether what it would redo
    // already happened after the change; 0 for every other action: MORL_TRIGGERED_AFTER.
    std::uint64_t triggeredAfter = 0;
    // The client asked to see no content differences: MORL_NO_DIFF is "1".
    bool noDiff = false;
};

// Whether err is the outcome of a script that exited with status.
bool isExitStatus(const Error& err, int status);

// Now, in microseconds of CLOCK_MONOTONIC.
std::uint64_t monotonicMicroseconds();

// Runs one action of the entity script of kind to its end, streaming every line it prints
// (standard output and standard error alike) into res with a flush per line. Success is exit
// status 0; every other outcome is an error whose text tells it.
Result<void> runScript(const ScriptContext& context, std::string_view action, std::string_view id,
                       std::string_view kind, std::string_view newdataTmpfile,
                       std::string_view olddataTmpfile, Reply& res);

} // namespace morl
