#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "job.h"

namespace morl::client {

// What the daemon says it is doing; answered at once, also during a run.
struct DaemonStatus {
    std::string state; // "idle", "collecting" or "running"
    std::string project;
    std::string since;                          // RFC 3339, UTC
    std::optional<std::uint64_t> chunks, bytes; // collecting
    std::string action;                         // running: the action in progress, if any
    std::optional<std::uint64_t> done;          // running: actions finished so far

    bool idle() const { return state == "idle"; }
};

// Reads a status reply's body: a mapping whose "state" is idle, collecting or running and
// which names the project unless idle. Anything else is an error.
Result<DaemonStatus> parseStatus(std::string_view body);

// Asks the daemon for its status on conn, which stays open for the next request.
Result<DaemonStatus> fetchStatus(Connection& conn);
// The same on a connection of its own.
Result<DaemonStatus> fetchStatus(const std::string& socketPath);

// For a caller that must be sure no job is open: nothing listening at socketPath (no socket,
// or nobody accepts) means no daemon runs, so no job can be open: idle. Failing to ask is the
// error; an answer that cannot be read, or none to the status document, is nullopt.
Result<std::optional<DaemonStatus>> askStatus(const std::string& socketPath);

// Asks for the status on conn until busy(status) no longer holds, or waitSeconds have passed
// (0: asks once); onWait hears the first status that makes it wait. Returns the last status.
Result<DaemonStatus> waitWhile(Connection& conn, int waitSeconds,
                               const std::function<bool(const DaemonStatus&)>& busy,
                               const std::function<void(const DaemonStatus&)>& onWait);

// "busy: project <id> is running since <time> (see morl status; morl abort <id> clears a job
// left open)", for a job that runs or collects, with the abort command as it is typed.
std::string busyMessage(const DaemonStatus& status, const std::string& socketPath);

// The status as people read it: one line.
std::string statusText(const DaemonStatus& status);
// The status as one JSON object, numbers as numbers.
std::string statusJson(const DaemonStatus& status);

struct StatusOptions {
    std::string socketPath = std::string(defaultSocket);
    bool json = false;
};
int runStatus(const StatusOptions& options);

} // namespace morl::client
