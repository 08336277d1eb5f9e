#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <optional>

#include <boost/json/object.hpp>

#include "client/events.h"
#include "client/output.h"

namespace morl::client {

// One host's line of the table that ends a fleet run.
struct Row {
    std::string host;
    std::string verdict;
    Colour colour = Colour::bold;
    std::vector<std::uint64_t> counts;
    double seconds = 0;
    std::string reason;
    // For the summary event: the verdict's class, the counts by name, the entity that failed.
    VerdictClass verdictClass = VerdictClass::succeeded;
    boost::json::object countsJson = {};
    std::optional<FailedEntity> failed = std::nullopt;
};

// The rows as the summary event carries them.
std::vector<SummaryRow> summaryRows(const std::vector<Row>& rows);

// The table on standard error: left-aligned host and verdict, right-aligned figures (one
// column for each of countNames), the reason last.
void printTable(const std::vector<std::string>& countNames, std::vector<Row> rows,
                const char* verdictHeader);

} // namespace morl::client
