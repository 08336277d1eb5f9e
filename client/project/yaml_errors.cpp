/*
 * Turns a failed YAML read into text for the user. The content itself is first searched for the
 * exact place of the problem; when that finds nothing, the reader's message is taken apart
 * instead, its "line N: " lead moved to the front and a list of problems rebuilt one a line. Both
 * routes end in the same formatter, so the results have one shape.
 */
#include "yaml_errors.h"

namespace morl::client {

namespace {

// A line or column of 0 means unknown and is left out: ("a.yaml", 3, 0, "bad") gives "a.yaml:3:
// bad".
std::string placed(std::string_view name, unsigned line, unsigned column, std::string_view text) {
    std::string out(name);
    if (line != 0)
        out += ":" + std::to_string(line);
    if (column != 0)
        out += ":" + std::to_string(column);
    return out + ": " + std::string(text);
}

// "line N: text" as (N, text); (0, line) when it does not start so.
std::pair<unsigned, std::string_view> splitLine(std::string_view line) {
    constexpr std::string_view lead = "line ";
    if (!line.starts_with(lead))
        return {0, line};
    std::size_t colon = line.find(": ", lead.size());
    if (colon == std::string_view::npos)
        return {0, line};
    unsigned number = 0;
    // Anything but digits before the colon means these words belong to the message, so the line
    // goes back whole.
    for (char c : line.substr(lead.size(), colon - lead.size())) {
        if (c < '0' || c > '9')
            return {0, line};
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return {number, line.substr(colon + 2)};
}

} // namespace

std::string describeYamlError(std::string_view name, std::string_view content,
                              const Error& readerError) {
    if (std::optional<YamlProblem> problem = locateYamlProblem(content))
        return placed(name, problem->line, problem->column, problem->text);
    // The reader's own words: "yaml: line N: text", or a list of such problems.
    std::string_view text = readerError.text;
    if (text.starts_with("yaml: "))
        text.remove_prefix(6);
    constexpr std::string_view listed = "unmarshal errors:\n";
    if (!text.starts_with(listed)) {
        auto [line, rest] = splitLine(text);
        return placed(name, line, 0, rest);
    }
    text.remove_prefix(listed.size());
    std::string out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view one = text.substr(0, end);
        // The last problem has no newline after it: npos + 1 would wrap to 0, remove nothing and
        // loop forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (one.starts_with(' '))
            one.remove_prefix(1);
        auto [line, rest] = splitLine(one);
        out += (out.empty() ? "" : "\n") + placed(name, line, 0, rest);
    }
    return out;
}

} // namespace morl::client
