#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fleet_table.h"
#include "selection.h"

namespace morl::client {

// One host of a fleet run: the ssh command that reaches it, and what became of it.
struct HostRun {
    using Clock = std::chrono::steady_clock;

    std::string host;              // the inventory's name
    std::vector<std::string> argv; // ssh and its arguments
    const std::string* bundle = nullptr;
    bool notRun = false; // left out after too many failures
    std::string notRunReason;
    std::string outPending, errPending; // an unfinished line of each output
    Clock::time_point started, ended;
    bool begun = false;
    int status = -1;
    bool signalled = false;
    bool stopped = false;   // this client ended its ssh after an interrupt
    std::string firstError; // the first line on standard error
    std::string lastError;  // the last one
    std::string sudoError;  // the last of sudo's own, when it refused to run morl
    std::string startError; // ssh could not be started

    double seconds() const {
        return begun ? std::chrono::duration<double>(ended - started).count() : 0.0;
    }
};

// What a run shows of its hosts, and each host's row of the table that ends it.
class FleetHandler {
public:
    explicit FleetHandler(bool prefixed) : prefixed_(prefixed) {}
    virtual ~FleetHandler() = default;
    // A line on the standard output of host's ssh.
    virtual void outLine(HostRun& host, std::string_view line) = 0;
    // A line on its standard error: passed on.
    virtual void errLine(HostRun& host, std::string_view line);
    // host has ended, or was never started.
    virtual void ended(HostRun& host) = 0;

    // A host left out after too many failures: a row of its own, no part of the exit status.
    void skipped(HostRun& host, std::size_t countColumns, bool json);

    // The hosts that ended without success so far.
    std::size_t failures() const { return failures_; }

    // The rows in the order of the hosts; every host has one once it has ended.
    std::vector<Row> rows(const std::vector<HostRun>& hosts) const;

protected:
    // What goes before each line of host's output when several hosts share the terminal.
    std::string prefix(const HostRun& host) const { return prefixed_ ? host.host + ": " : ""; }

    std::map<std::string, Row> rows_; // by host, filled as each host ends
    std::size_t failures_ = 0;

private:
    bool prefixed_;
};

// How a run takes its hosts.
struct Batching {
    HostAmount serial;                 // hosts a batch holds
    std::optional<HostAmount> maxFail; // failed hosts that stop the next batches
    std::string maxFailText;           // as given, for the message
    int parallel = 1;                  // hosts at once
};

// Runs the hosts batch after batch, at most parallel at once, feeding each its bundle; after a
// batch in which failures went beyond maxFail, the hosts left are not run. A first interrupt
// starts no more hosts and ends the running ssh processes (the remote side refuses a bundle cut
// short; a remote job whose bundle had arrived goes on to its end); a second one kills them.
// Returns the interrupting signal, or 0.
Result<int> runBatches(std::vector<HostRun>& hosts, const Batching& batching, FleetHandler& handler,
                       std::size_t countColumns, bool json);

} // namespace morl::client
