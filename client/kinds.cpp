// morl kinds: the kinds installed here, and a kind's fields, from the kinds' field tables.
#include <algorithm>

#include "client/project/kind_tables.h"
#include "commands.h"
#include "output.h"
#include "state/paths.h"
#include "usage.h"

namespace morl::client {

namespace {

// Rows of columns, each padded to its widest cell but the last.
std::string columns(const std::vector<std::vector<std::string>>& rows) {
    // A first pass finds the widths and a second one pads. Rows may differ in length, since widths
    // grows whenever a row has more cells than those before it.
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i)
                widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Two spaces separate the columns: in a column 5 wide, a cell of 2 characters is
            // followed by 5 - 2 + 2 = 5 spaces.
            line += row[i];
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        // An empty last cell would otherwise leave the padding of the cell before it at the end of
        // the line.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

// A word field lists its words, as in "a, b or c". Other types show their name and range: limits 1
// and 10 add " 1-10", a lone minimum of 1 adds " >= 1".
std::string typeText(const FieldRule& field) {
    if (field.type == FieldType::word) {
        std::string words;
        for (std::size_t i = 0; i < field.words.size(); ++i)
            words += (i == 0 ? "" : i + 1 == field.words.size() ? " or " : ", ") + field.words[i];
        return words;
    }
    std::string text = field.typeName;
    if (field.minimum && field.maximum)
        text += " " + std::to_string(*field.minimum) + "-" + std::to_string(*field.maximum);
    else if (field.minimum)
        text += " >= " + std::to_string(*field.minimum);
    else if (field.maximum)
        text += " <= " + std::to_string(*field.maximum);
    return text;
}

// Joins names the way typeText joins words: one name stands alone, two give "a or b", three give
// "a, b or c".
std::string groupText(const std::vector<std::string>& group) {
    std::string text;
    for (std::size_t i = 0; i < group.size(); ++i)
        text += (i == 0 ? "" : i + 1 == group.size() ? " or " : ", ") + group[i];
    return text;
}

// A table lookup has three outcomes, and each is handled apart: an error, a null pointer when
// there is no table, and a table.
int showKind(KindCatalogue& kinds, const std::string& kind) {
    Result<const KindTable*> table = kinds.table(kind);
    if (!table) {
        say(table.error().text);
        return 1;
    }
    // A null table is no read error. Either the kind is installed without a table, or it is
    // unknown and the closest known name is offered; both return 1.
    if (table.value() == nullptr) {
        if (kinds.installed(kind)) {
            say("kind " + kind + " has no field table here: its documents are sent unchecked");
        } else {
            std::optional<std::string> near = closestName(kind, kinds.names());
            say("kind " + kind + ": no such kind is installed here" +
                (near ? " (did you mean \"" + *near + "\"?)" : ""));
        }
        return 1;
    }
    const KindTable& t = *table.value();
    std::string out = t.kind + ": " + t.summary + "\n\n";
    std::vector<std::vector<std::string>> rows = {
        {"FIELD", "TYPE", "REQUIRED", "DEFAULT", "MEANING"}};
    for (const FieldRule& field : t.fields) {
        // Membership in an exactlyOneOf group overrides yes or no in the column. The atLeastOneOf
        // groups appear only as sentences under the table.
        std::string required = field.required ? "yes" : "no";
        for (const auto& group : t.exactlyOneOf)
            if (std::find(group.begin(), group.end(), field.name) != group.end())
                required = "one of";
        rows.push_back(
            {field.name, typeText(field), required, field.defaultText.value_or(""), field.summary});
    }
    out += columns(rows);
    for (const auto& group : t.exactlyOneOf)
        out += "\nGive exactly one of " + groupText(group) + ".";
    for (const auto& group : t.atLeastOneOf)
        out += "\nGive at least one of " + groupText(group) + ".";
    // Each sentence above starts with a newline and ends without one, so the last still needs its
    // own.
    if (!t.exactlyOneOf.empty() || !t.atLeastOneOf.empty())
        out += "\n";
    out += "\nFrom " + t.path + ".\n";
    writeOut(out);
    return 0;
}

} // namespace

int runKinds(const KindsOptions& options) {
    KindCatalogue kinds(kindTableDirectories(), Paths{}.entitiesDir);
    if (!options.kind.empty())
        return showKind(kinds, options.kind);
    std::vector<std::vector<std::string>> rows;
    // A table that cannot be read becomes a row of the list, so one bad table does not hide the
    // other kinds, and the status stays 0.
    for (const std::string& kind : kinds.names()) {
        Result<const KindTable*> table = kinds.table(kind);
        if (!table)
            rows.push_back({kind, "(its field table cannot be read: " + table.error().text + ")"});
        else if (table.value() == nullptr)
            rows.push_back({kind, "(no field table here: its documents are sent unchecked)"});
        else
            rows.push_back({kind, table.value()->summary});
    }
    if (rows.empty()) {
        say("no kinds are installed here");
        return 1;
    }
    writeOut(columns(rows));
    return 0;
}

} // namespace morl::client
