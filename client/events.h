#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "sensitive.h"
#include "summary.h"

namespace morl::client {

// The JSON Lines events of apply, destroy and check, on one machine and over many alike (a
// fleet run adds "host" to each); morl(1) lists them field by field.

// What became of a run on one machine, as the verdict and summary events class it.
enum class VerdictClass {
    interrupted,
    timedOut,
    failed,
    rejected,
    unreachable,
    busy,
    notRun,
    succeeded,
};
const char* className(VerdictClass verdict);

// Writes one event as a line of standard output.
void writeEvent(const boost::json::object& event);

// A count of seconds as events carry it: to the millisecond.
double eventSeconds(double seconds);

boost::json::object countsJson(const Counts& counts);
// {"kind", "id", "action", "fatal"}, and back from an event another morl printed.
boost::json::object failedJson(const FailedEntity& failed);
std::optional<FailedEntity> failedOf(const boost::json::object& event);
// The counts of a verdict event another morl printed (0 for what it lacks).
Counts countsOf(const boost::json::object& summary);

// value with every text in it masked.
boost::json::value maskedJson(const boost::json::value& value, const Masker& mask);

// One event for one action of a run, its texts masked.
boost::json::object entityEventJson(const EntityEvent& event, const Masker& mask);

// One machine's row of the summary that ends a run: its host (none for this machine), its
// class, the verdict as the table says it, its counts, its seconds and why it did not succeed.
struct SummaryRow {
    std::optional<std::string> host;
    VerdictClass verdict = VerdictClass::succeeded;
    std::string word; // "succeeded", "failed", "host key changed", ...
    boost::json::object counts;
    double seconds = 0;
    std::string reason;
    std::optional<FailedEntity> failed;
};
// The summary event: {"type": "summary", "project", "class" (the worst row's), "hosts": rows}.
boost::json::object summaryEvent(const std::string& project, const std::vector<SummaryRow>& rows,
                                 const Masker& mask);

} // namespace morl::client
