#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/text.h"
#include "fleet_table.h"
#include "selection.h"

namespace morl::client {

// What ssh's own messages tell about a host it could not reach: a host key that changed or is
// unknown, or a connection that timed out.
struct SshDiagnosis {
    bool keyChanged = false;    // the host's key is not the one known_hosts holds
    bool keyUnknown = false;    // no key of the host is known
    std::string keyHost;        // the host as known_hosts names it ("[10.0.0.5]:2222")
    std::string knownHostsFile; // the file that holds the key that no longer fits
    bool keyRefused = false;    // "Host key verification failed."
    bool timedOut = false;      // the connection, or the server's answer, timed out

    // Takes one line of ssh's standard error.
    void note(std::string_view line);
};

// One host of a fleet run: the ssh command that reaches it, and what became of it.
struct HostRun {
    using Clock = std::chrono::steady_clock;
    // Why this client ended the host's ssh before it ended by itself.
    enum class Stop { none, interrupted, timedOut, overLimit };

    std::string host;              // the inventory's name
    std::vector<std::string> argv; // ssh and its arguments
    const std::string* bundle = nullptr;
    bool become = false; // morl runs there through sudo
    bool notRun = false; // left out after too many failures
    std::string notRunReason;
    LineCutter out, err;           // the unfinished line of each output
    std::uint64_t outputBytes = 0; // read from both outputs
    Clock::time_point started, ended;
    bool begun = false;
    int status = -1;
    bool signalled = false;
    Stop stop = Stop::none;
    std::string stopText; // why, as the row says it: "timed out after 5 s", ...
    // The remote side has sent its end document: the run goes on there whatever becomes of
    // the connection.
    bool runGoesOn = false;
    bool answered = false;  // its final answer (a verdict, a plan) has arrived
    std::string invalid;    // what the host sent that cannot be taken: its row is rejected
    std::string firstError; // the first line on standard error
    std::string lastError;  // the last one
    std::string sudoError;  // the last of sudo's own, when it refused to run morl
    std::string startError; // ssh could not be started
    SshDiagnosis ssh;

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
    // Whether an interrupt leaves host running until it ends by itself: its run goes on
    // there anyway, and its verdict is worth the wait. A host that has answered is always
    // left to end.
    virtual bool waitsAfterInterrupt(const HostRun& host) const { return host.runGoesOn; }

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

inline constexpr std::uint64_t defaultMaxHostOutput = 256ull << 20;

// How a run takes its hosts.
struct Batching {
    HostAmount serial;                 // hosts a batch holds
    std::optional<HostAmount> maxFail; // failed hosts after which no further host starts
    std::string maxFailText;           // as given, for the message
    int parallel = 1;                  // hosts at once
    int timeoutSeconds = 0;            // each host's whole run; 0: no limit
    std::uint64_t maxHostOutput = defaultMaxHostOutput; // bytes from one host
    std::size_t maxOutLine = maxLineBytes;              // the longest line of standard output
};

// Runs the hosts batch after batch, at most parallel at once, feeding each its bundle; once
// failures went beyond maxFail, no further host starts and those left are not run. A host past
// its time limit or its output limit is ended there. A first interrupt starts no more hosts and
// ends the running ssh processes, except those of hosts whose run goes on there, which are
// waited for; a second one stops waiting and ends them all. Returns the interrupting signal, or
// 0.
Result<int> runBatches(std::vector<HostRun>& hosts, const Batching& batching, FleetHandler& handler,
                       std::size_t countColumns, bool json);

} // namespace morl::client
