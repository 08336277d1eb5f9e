#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace morl::client {

// What the daemon is doing, as its answer to a status document tells it.
struct DaemonState {
    enum class Job { idle, collecting, running };
    Job job = Job::idle;
    std::string project; // collecting or running: whose job
};

// Reads the daemon's answer to a status document: a 200 reply whose body is a YAML mapping
// with "state" (idle, collecting or running) and, unless idle, "project". Anything else, such
// as a daemon that does not know the status document, cannot be told: nullopt.
std::optional<DaemonState> daemonStateOf(int httpStatus, std::string_view body);

// Asks the daemon at socketPath. Not reachable at all (no socket there, or nothing listening)
// means no daemon runs, so no job can be open: idle. Any other failure to ask is an error; an
// answer that cannot be read is nullopt.
Result<std::optional<DaemonState>> askDaemonState(const std::string& socketPath);

} // namespace morl::client
