#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "client/commands.h"
#include "fleet_run.h"
#include "fleet_status.h"

namespace morl::client {

// What a fleet run shows: each host's lines as they come (prefixed with the host when several
// share the terminal) or, with --json, one object a line carrying the host; each host's row.

// The columns of the tables that end a fleet apply and a fleet plan.
extern const std::vector<std::string> applyCountNames;
extern const std::vector<std::string> planCountNames;

// A line of the remote side without the client's own "morl: " mark.
std::string withoutMorlMark(std::string_view line);

// An event of the remote side with the host first.
boost::json::object withHost(const std::string& host, const boost::json::object& event);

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
