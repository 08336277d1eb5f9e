#include "planner.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace morl::client {

namespace {

// The key of an entry that begins line: a quoted text up to its closing quote, else the text
// before the ':' that ends the key.
std::string keyOf(std::string_view line) {
    if (!line.empty() && (line[0] == '"' || line[0] == '\'')) {
        char quote = line[0];
        for (std::size_t i = 1; i < line.size(); ++i) {
            if (quote == '"' && line[i] == '\\') {
                ++i;
            } else if (line[i] == quote) {
                if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
                    ++i;
                    continue;
                }
                return std::string(line.substr(0, i + 1));
            }
        }
        return std::string(line);
    }
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i] == ':' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\n'))
            return std::string(line.substr(0, i));
    return std::string(line);
}

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

std::string withoutNewline(std::string_view line) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    return std::string(line);
}

// Beyond this many line pairs a change is shown whole rather than compared line by line.
constexpr std::size_t maxDiffCells = 4'000'000;

} // namespace

std::vector<Field> fieldsOf(std::string_view normalised) {
    std::vector<Field> fields;
    for (std::string_view line : linesOf(normalised)) {
        // Nested entries, items and literal block lines are indented; a blank line belongs to
        // the literal block it sits in.
        bool top = !line.empty() && line[0] != ' ' && line[0] != '\n';
        if (top || fields.empty())
            fields.push_back(Field{keyOf(line), {}});
        fields.back().text.append(line);
    }
    return fields;
}

std::vector<Field> shownFields(std::string_view normalised) {
    std::vector<Field> shown;
    for (Field& field : fieldsOf(normalised)) {
        if (field.key == "kind" || field.key == "id")
            continue;
        if (field.key == "annotations") {
            if (field.text.find("\n    triggers: []\n    blocks: []\n") != std::string::npos)
                continue;
            // What the normalised form writes for an annotation not given says nothing here.
            for (std::string_view unset :
                 {"    pwd: \"\"\n", "    triggers: []\n", "    blocks: []\n"})
                if (std::size_t at = field.text.find(unset); at != std::string::npos)
                    field.text.erase(at, unset.size());
        }
        shown.push_back(std::move(field));
    }
    return shown;
}

std::vector<FieldChange> changedFields(std::string_view stored, std::string_view incoming) {
    std::vector<Field> before = fieldsOf(stored);
    std::vector<Field> after = fieldsOf(incoming);
    std::unordered_map<std::string_view, const Field*> beforeByKey;
    for (const Field& field : before)
        beforeByKey.try_emplace(field.key, &field);
    std::unordered_set<std::string_view> seen;
    std::vector<FieldChange> changes;
    for (const Field& field : after) {
        seen.insert(field.key);
        auto found = beforeByKey.find(field.key);
        if (found == beforeByKey.end())
            changes.push_back({field.key, std::nullopt, field.text});
        else if (found->second->text != field.text)
            changes.push_back({field.key, found->second->text, field.text});
    }
    for (const Field& field : before)
        if (!seen.contains(field.key))
            changes.push_back({field.key, field.text, std::nullopt});
    return changes;
}

std::vector<DiffLine> diffLines(std::string_view old, std::string_view now, std::size_t context) {
    std::vector<std::string_view> a = linesOf(old);
    std::vector<std::string_view> b = linesOf(now);
    std::vector<DiffLine> all;
    if (a.size() * b.size() > maxDiffCells) {
        for (std::string_view line : a)
            all.push_back({'-', withoutNewline(line)});
        for (std::string_view line : b)
            all.push_back({'+', withoutNewline(line)});
        return all;
    }
    // Longest common subsequence, from the ends, so the walk below runs forwards.
    std::vector<std::vector<std::uint32_t>> common(a.size() + 1,
                                                   std::vector<std::uint32_t>(b.size() + 1));
    for (std::size_t i = a.size(); i-- > 0;)
        for (std::size_t j = b.size(); j-- > 0;)
            common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1
                                        : std::max(common[i + 1][j], common[i][j + 1]);
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            all.push_back({' ', withoutNewline(a[i])});
            ++i;
            ++j;
        } else if (j == b.size() || (i < a.size() && common[i + 1][j] >= common[i][j + 1])) {
            all.push_back({'-', withoutNewline(a[i++])});
        } else {
            all.push_back({'+', withoutNewline(b[j++])});
        }
    }
    // Keep the unchanged lines near a change, and the first line (an entry's key) when
    // anything changed; fold the others, unless a fold would hide a single line.
    std::vector<bool> keep(all.size(), false);
    for (std::size_t n = 0; n < all.size(); ++n) {
        if (all[n].mark == ' ')
            continue;
        keep[0] = true;
        std::size_t from = n >= context ? n - context : 0;
        std::size_t to = std::min(all.size(), n + context + 1);
        for (std::size_t k = from; k < to; ++k)
            keep[k] = true;
    }
    std::vector<DiffLine> shown;
    for (std::size_t n = 0; n < all.size();) {
        if (keep[n]) {
            shown.push_back(std::move(all[n++]));
            continue;
        }
        std::size_t from = n;
        while (n < all.size() && !keep[n])
            ++n;
        if (n - from == 1)
            shown.push_back(std::move(all[from]));
        else
            shown.push_back({'.', std::to_string(n - from)});
    }
    return shown;
}

} // namespace morl::client
