#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "client/commands.h"
#include "fleet_run.h"
#include "fleet_status.h"

namespace morl::client {

// What a fleet run shows: each host's lines as they come (prefixed with the host when several
// share the terminal) or, with --json, one object a line carrying the host; each host's row.

// The columns of the tables that end a fleet apply and a fleet plan.
extern const std::vector<std::string> applyCountNames;
extern const std::vector<std::string> planCountNames;

// The largest count a host may report.
inline constexpr std::uint64_t maxCount = 1'000'000'000;

// An event of the remote side, checked before anything is taken from it: an object whose
// "type" is a short one-line text, every text in it one line, every number a non-negative
// count below maxCount (or finite seconds), nested at most a few levels, and the fields of the
// events morl knows of their types. The error says what is wrong, in short.
Result<void> checkEvent(const boost::json::object& event);

// A plan of the remote side (`morl plan --json`), checked the same way; the documents and the
// old and new values of its changes may hold several lines.
Result<void> checkPlan(const boost::json::object& plan);

// A line of the remote side without the client's own "morl: " mark.
std::string withoutMorlMark(std::string_view line);

// An event of the remote side with the host first.
boost::json::object withHost(const std::string& host, const boost::json::object& event);

// How a host ended when its remote command could not answer for itself: never started, not
// reached, ended by this client (interrupted, past its time or output limit), or refused for
// what it sent. nullopt when the remote side's own answer decides: it ended by itself, or it
// had answered (answered) before it was ended.
struct SshEnding {
    HostOutcome outcome;
    std::string verdict;
    std::string reason;
};
std::optional<SshEnding> sshEnding(const HostRun& host, bool answered);

// The word of the table for an outcome.
std::string verdictWord(HostOutcome outcome);

// A host refused its daemon's socket or state there: the reason says what helps.
void addBecomeHint(const HostRun& host, std::string& reason);

// Says loudly, after the table, which hosts' keys changed and how to look at them.
void warnChangedKeys(const std::vector<HostRun>& hosts);

// A fleet apply: the remote side's events, its verdict, and each host's outcome.
class ApplyHandler : public FleetHandler {
public:
    ApplyHandler(const ApplyOptions& options, std::size_t hosts);

    void outLine(HostRun& host, std::string_view line) override;
    void ended(HostRun& host) override;

    const std::vector<HostOutcome>& outcomes() const { return outcomes_; }

private:
    std::string lineInColour(std::string_view text) const;

    const ApplyOptions& options_;
    bool colour_;
    std::map<std::string, boost::json::object> verdicts_;
    std::vector<HostOutcome> outcomes_;
};

// A fleet plan: each host's plan in one piece, and its outcome.
class PlanHandler : public FleetHandler {
public:
    PlanHandler(const PlanOptions& options, std::size_t hosts);

    void outLine(HostRun& host, std::string_view line) override;
    void ended(HostRun& host) override;

    // The run's exit status; signal is the one that interrupted it, or 0.
    int status(int signal) const { return planStatus(outcomes_, signal); }

private:
    const PlanOptions& options_;
    std::map<std::string, boost::json::object> plans_;
    std::vector<PlanOutcome> outcomes_;
};

} // namespace morl::client
