/*
 * Lays out the closing table as one string and writes it to standard error in a single call. One
 * pass over the rows finds the widths of the host and verdict columns, a second one pads the cells
 * to them.
 */
#include "fleet_table.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/fd.h"
#include "client/text.h"

namespace morl::client {

void printTable(const std::vector<std::string>& countNames, std::vector<Row> rows,
                const char* verdictHeader) {
    bool colour = colourWanted(STDERR_FILENO);
    std::size_t hostWidth = 4, verdictWidth = std::strlen(verdictHeader);
    for (const Row& row : rows) {
        hostWidth = std::max(hostWidth, row.host.size());
        verdictWidth = std::max(verdictWidth, row.verdict.size());
    }
    auto pad = [](std::string text, std::size_t width, bool right) {
        if (text.size() >= width)
            return text;
        std::string space(width - text.size(), ' ');
        return right ? space + text : text + space;
    };
    std::string out =
        pad("HOST", hostWidth, false) + "  " + pad(verdictHeader, verdictWidth, false);
    for (const std::string& name : countNames)
        out += "  " + name;
    out += "  SECONDS  REASON\n";
    for (const Row& row : rows) {
        // Padded before it is painted, so that the bytes paint() may add do not count as width.
        std::string line = pad(row.host, hostWidth, false) + "  " +
                           paint(pad(row.verdict, verdictWidth, false), row.colour, colour);
        // Each row must hold at least as many counts as countNames has names, in the same order.
        for (std::size_t i = 0; i < countNames.size(); ++i)
            line += "  " + pad(std::to_string(row.counts[i]), countNames[i].size(), true);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", row.seconds);
        // 7 is the length of the heading SECONDS.
        line += "  " + pad(seconds, 7, true);
        if (!row.reason.empty())
            line += "  " + shownText(row.reason);
        // Trailing blanks of a row without reason go.
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    }
    writeAll(STDERR_FILENO, out);
}

} // namespace morl::client
