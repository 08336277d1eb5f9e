#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "model/check.h"

namespace morl::client {

// What a check found, document by document, as its reply's lines say it.
struct CheckCounts {
    std::size_t drifted = 0;
    std::size_t create = 0;
    std::size_t update = 0;
    std::size_t remove = 0;
    std::size_t inSync = 0;   // in sync, those updated on every run included
    std::size_t everyRun = 0; // in sync, and updated on every run all the same (blocks)
    std::size_t trigger = 0;  // triggered updates apply would run

    void add(CheckLineKind kind);
    std::size_t differences() const { return drifted + create + update + remove; }
    friend bool operator==(const CheckCounts&, const CheckCounts&) = default;
};

// "web: 2 drifted, 1 to create, 0 to update, 0 to delete, 11 in sync", then the updates on
// every run and the triggered updates when there are any.
std::string checkSummaryText(std::string_view project, const CheckCounts& counts);

boost::json::object checkCountsJson(const CheckCounts& counts);
CheckCounts checkCountsOf(const boost::json::object& counts);

// The event type of a check line: "in_sync", "drifted", "would_create", "would_update",
// "would_delete" or "would_trigger" (an update on every run is a would_update of reason
// "blocks").
const char* checkEventName(CheckLineKind kind);
std::optional<CheckLineKind> checkEventKind(std::string_view type, std::string_view reason);

// The exit status of a check: 0 in sync, 2 differences, 1 a compare could not run or another
// error, 3 another job holds the daemon, 4 the daemon cannot be reached.
namespace checkStatus {
inline constexpr int inSync = 0;
inline constexpr int failed = 1;
inline constexpr int differences = 2;
inline constexpr int busy = 3;
inline constexpr int unreachable = 4;
} // namespace checkStatus

} // namespace morl::client
