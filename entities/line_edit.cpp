/*
 * Works out, on text already in memory, what keeping or removing one line does to it. Both edits
 * split the text into views, rebuild it line by line in a second string while counting matches,
 * and hand that string over only when the counts show a change. For keeping, a pattern widens
 * which lines count as matches.
 */
#include "line_edit.h"

#include <vector>

namespace morl::entity {

namespace {

// The views point into text and last only as long as it does. "a\n\nb" gives "a", "" and "b";
// "a\n" gives just "a", and empty text gives no lines.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace

Pattern::~Pattern() {
    if (compiled_)
        ::regfree(&regex_);
}

std::string Pattern::compile(const std::string& text) {
    int err = ::regcomp(&regex_, text.c_str(), REG_EXTENDED | REG_NOSUB);
    if (err == 0) {
        compiled_ = true;
        return {};
    }
    char message[256];
    ::regerror(err, &regex_, message, sizeof message);
    return message;
}

bool Pattern::matches(const std::string& line) const {
    return compiled_ && ::regexec(&regex_, line.c_str(), 0, nullptr, 0) == 0;
}

LineEdit keepLine(std::string_view text, const std::string& line, const Pattern* pattern) {
    LineEdit edit;
    std::vector<std::string_view> lines = splitLines(text);
    std::string out;
    out.reserve(text.size() + line.size() + 2);
    std::string copy;
    for (std::string_view have : lines) {
        bool same = have == line;
        bool match = same;
        if (!match && pattern != nullptr) {
            // regexec needs a terminated string, which a view is not; the copy's buffer is reused
            // from line to line.
            copy.assign(have);
            match = pattern->matches(copy);
        }
        edit.equal += same ? 1 : 0;
        if (!match) {
            out.append(have).push_back('\n');
            continue;
        }
        edit.found.emplace_back(have);
        // With text "a=1\nb\na=2\n", line "a=3" and pattern "^a=", the first match writes "a=3" in
        // place and the second writes nothing, so out becomes "a=3\nb\n".
        if (++edit.matching == 1) {
            edit.firstDiffers = !same;
            out.append(line).push_back('\n');
        }
    }
    if (edit.matching == 0) {
        out.assign(text);
        if (!out.empty() && out.back() != '\n')
            out.push_back('\n');
        out.append(line).push_back('\n');
    }
    // One match that already equals the line is the only unchanged case; edit.text then stays
    // empty, so callers must look at changed first.
    edit.changed = edit.matching != 1 || edit.firstDiffers;
    if (edit.changed)
        edit.text = std::move(out);
    return edit;
}

LineEdit removeLine(std::string_view text, const std::string& line,
                    const std::vector<std::string>* putBack) {
    LineEdit edit;
    std::string out;
    out.reserve(text.size());
    for (std::string_view have : splitLines(text)) {
        if (have == line) {
            // The count makes putBack go in once, at the first removed line: removing "x" from
            // "x\na\nx\n" with putBack "p" gives "p\na\n".
            if (++edit.equal == 1 && putBack != nullptr)
                for (const std::string& back : *putBack)
                    out.append(back).push_back('\n');
            continue;
        }
        out.append(have).push_back('\n');
    }
    edit.matching = edit.equal;
    edit.changed = edit.equal > 0;
    if (edit.changed)
        edit.text = std::move(out);
    return edit;
}

} // namespace morl::entity
