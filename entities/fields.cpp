/*
 * Turns a parsed document into typed, checked values by walking a kind's table of rules, and
 * prints the same table as JSON. checkFields drives the work: it looks each rule's name up in the
 * document, hands the value to checkValue, which picks a checker by type, and collects the results
 * in a Fields. The first problem found ends the check with one Error, so no caller sees a
 * half-filled Fields. The groups come last because they ask which fields were collected. The names
 * in a Fields and the answer of nearestName are views into the table, so the table's texts must
 * outlive them.
 */
#include "fields.h"

#include <algorithm>
#include <cstdint>

namespace morl::entity {

namespace {

Error fieldError(std::string_view key, std::string_view problem) {
    return Error{"field \"" + std::string(key) + "\" " + std::string(problem)};
}

// Arguments and environment entries reach a program as C strings, which end at the first NUL, so a
// text holding one would arrive cut short.
bool hasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// A scalar as the text a command or an environment receives: texts as they are, integers in
// decimal.
std::optional<std::string> argumentText(const yaml::Value& v) {
    if (v.is<std::string>())
        return v.as<std::string>();
    // A number can sit in the value as a signed or as an unsigned 64-bit integer, so both are
    // tried.
    if (v.is<std::int64_t>())
        return std::to_string(v.as<std::int64_t>());
    if (v.is<std::uint64_t>())
        return std::to_string(v.as<std::uint64_t>());
    // Booleans, lists and mappings end here. The caller words the refusal, since only it knows the
    // field or entry concerned.
    return std::nullopt;
}

// Accepts ASCII letters, digits and "_", with no digit first: "PATH2" passes, "2PATH" and "MY-VAR"
// do not. The ranges are spelled out so that the locale has no say.
bool validVariableName(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9'))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               (c >= '0' && c <= '9');
    });
}

// "\"a\"", "\"a\" or \"b\"", "one of \"a\", \"b\" or \"c\"".
std::string wordList(std::span<const std::string_view> words) {
    std::string list = words.size() > 2 ? "one of " : "";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            list += i + 1 == words.size() ? " or " : ", ";
        list += "\"" + std::string(words[i]) + "\"";
    }
    return list;
}

// Accepts a signed or unsigned integer within the rule's bounds, both ends included; a missing
// bound falls back to the limit of a 64-bit signed integer. With bounds 1 and 65535, 65535 passes,
// while 70000 and the quoted text "80" are both refused with "must be a number from 1 to 65535".
Result<Field> checkInteger(const FieldRule& rule, const yaml::Value& v) {
    long long low = rule.minimum.value_or(INT64_MIN);
    long long high = rule.maximum.value_or(INT64_MAX);
    // Stays empty for a value that is no integer and for an unsigned one above the upper bound, so
    // the single test below refuses both. The unsigned value is compared before it is narrowed;
    // the other way round, a huge one could turn negative.
    std::optional<long long> n;
    if (v.is<std::int64_t>())
        n = v.as<std::int64_t>();
    else if (v.is<std::uint64_t>() && v.as<std::uint64_t>() <= static_cast<std::uint64_t>(high))
        n = static_cast<long long>(v.as<std::uint64_t>());
    if (!n || *n < low || *n > high) {
        std::string range =
            rule.minimum && rule.maximum
                ? "a number from " + std::to_string(*rule.minimum) + " to " + std::to_string(high)
                : std::string("an integer");
        return fieldError(rule.name, "must be " + range);
    }
    return Field{std::to_string(*n), static_cast<unsigned long>(*n)};
}

// A command: a list of texts or integers, the first one a program named by an absolute path
// or a plain name.
Result<Field> checkCommand(const FieldRule& rule, const yaml::Value& v) {
    // Refusing an empty list here is what makes front() valid after the loop.
    if (!v.is<yaml::Sequence>() || v.as<yaml::Sequence>().empty())
        return fieldError(rule.name, "must be a list: the program, then its arguments");
    Field field;
    for (const yaml::Value& item : v.as<yaml::Sequence>()) {
        std::optional<std::string> text = argumentText(item);
        if (!text)
            return fieldError(rule.name, "must hold only texts");
        if (hasNul(*text))
            return fieldError(rule.name, "must not hold a NUL character");
        field.items.push_back(std::move(*text));
    }
    const std::string& program = field.items.front();
    // Only the program may not be empty; an empty text among the arguments is kept as it is.
    if (program.empty())
        return fieldError(rule.name, "must name a program first");
    // A relative path such as "bin/tool" would depend on the directory the program is started
    // from. "/usr/bin/tool" and plain "tool" pass.
    if (program.find('/') != std::string::npos && program.front() != '/')
        return fieldError(rule.name, "must name its program by an absolute path or a plain name");
    return field;
}

// Stricter than a command: integers are not converted, and an empty text, a NUL or a line break
// refuses the whole list. An empty list passes and gives a Field with no items. Each refusal has
// the same wording, the rule's own where it has one.
Result<Field> checkTexts(const FieldRule& rule, const yaml::Value& v) {
    std::string_view expected = rule.expected.empty() ? "a list of texts" : rule.expected;
    auto wrong = [&] { return fieldError(rule.name, "must be " + std::string(expected)); };
    if (!v.is<yaml::Sequence>())
        return wrong();
    Field field;
    for (const yaml::Value& item : v.as<yaml::Sequence>()) {
        if (!item.is<std::string>())
            return wrong();
        const std::string& text = item.as<std::string>();
        if (text.empty() || hasNul(text) || text.find('\n') != std::string::npos)
            return wrong();
        field.items.push_back(text);
    }
    return field;
}

// Collects the pairs in the order the mapping yields them, and an empty mapping passes. Once a
// name is known to be good, the messages give it too, so that one bad entry among many can be
// found.
Result<Field> checkMapping(const FieldRule& rule, const yaml::Value& v) {
    const std::string key(rule.name);
    if (!v.is<yaml::Mapping>())
        return Error{"field \"" + key + "\" must be a mapping of names to values"};
    Field field;
    for (const auto& [k, value] : v.as<yaml::Mapping>()) {
        if (!k.is<std::string>() || !validVariableName(k.as<std::string>()))
            return Error{"field \"" + key + "\": names must be letters, digits and \"_\""};
        const std::string& name = k.as<std::string>();
        std::optional<std::string> text = argumentText(value);
        if (!text)
            return Error{"field \"" + key + "\": " + name + " must be a text or a number"};
        if (hasNul(*text))
            return Error{"field \"" + key + "\": " + name + " must not hold a NUL character"};
        field.entries.emplace_back(name, std::move(*text));
    }
    return field;
}

// Picks the checker for the rule's type. Only the scalar types of the default branch depend on the
// kind of check; the others are held to the same rules for a delete.
Result<Field> checkValue(const FieldRule& rule, const yaml::Value& v, Check check) {
    switch (rule.type) {
    case FieldType::boolean:
        if (!v.is<bool>())
            return fieldError(rule.name,
                              std::string("must be true or false, not ") + describeValue(v));
        return Field{v.as<bool>() ? "true" : "false", 0, v.as<bool>()};
    case FieldType::integer:
        return checkInteger(rule, v);
    case FieldType::command:
        return checkCommand(rule, v);
    case FieldType::texts:
        return checkTexts(rule, v);
    case FieldType::mapping:
        return checkMapping(rule, v);
    // Checked as a plain text first, so that the comparison and the message below have a text to
    // work with. The match is exact, case included.
    case FieldType::word: {
        Result<Field> text = checkScalar(rule.name, v, FieldType::text, true);
        if (!text)
            return text;
        if (std::find(rule.words.begin(), rule.words.end(), text.value().text) == rule.words.end())
            return fieldError(rule.name, "must be " + wordList(rule.words) + ", not \"" +
                                             text.value().text + "\"");
        return text;
    }
    default:
        // The last argument is true only for a full check; for a delete, users and groups are not
        // looked up.
        return checkScalar(rule.name, v, rule.type, check == Check::full);
    }
}

// The optimal string alignment distance: insertions, deletions, substitutions, and swaps of
// neighbours, each one edit; case is ignored.
std::size_t distance(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // d[i][j] is the least number of edits that turns the first i characters of a into the first j
    // of b. Row and column 0 stand for the empty text, hence the extra one in each direction.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of neighbours continues from the state before both characters. For "ptah" and
            // "path", d[3][3] becomes d[1][1] + 1 = 1, and the equal "h" keeps the result at 1;
            // without this step it would be 2. The tests on i and j come first because they keep
            // the indexes from going below zero.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
                lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// "\"a\"", "\"a\" (or \"b\")" as messages name a group.
std::string groupNames(std::span<const std::string_view> names, const char* joiner) {
    std::string text = "\"" + std::string(names.front()) + "\"";
    for (std::size_t i = 1; i < names.size(); ++i)
        text += joiner + ("\"" + std::string(names[i]) + "\"");
    return text;
}

// Appends text to out as a quoted JSON string. Bytes from 0x80 up pass through unchanged, so UTF-8
// stays UTF-8.
void jsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        // Where char is signed, those high bytes are negative and would count as below 0x20
        // without this cast.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}

// Writes one member holding a list of lists, such as "exactly_one_of": [["content", "source"]]. It
// begins with a comma, so another member must already stand before it. Without groups the key is
// left out altogether.
void jsonGroups(std::string& out, const char* key, std::span<const FieldGroup> groups) {
    if (groups.empty())
        return;
    out += ",\n  \"";
    out += key;
    out += "\": [";
    for (std::size_t g = 0; g < groups.size(); ++g) {
        out += g == 0 ? "[" : ", [";
        for (std::size_t i = 0; i < groups[g].names.size(); ++i) {
            if (i > 0)
                out += ", ";
            jsonString(out, groups[g].names[i]);
        }
        out += "]";
    }
    out += "]";
}

} // namespace

const FieldRule* KindTable::find(std::string_view name) const {
    for (const FieldRule& rule : fields)
        if (rule.name == name)
            return &rule;
    return nullptr;
}

// The pointer leads into the vector, so a later add may invalidate it. Were a name added twice,
// the first value would be the one found.
const Field* Fields::get(std::string_view name) const {
    for (const auto& [key, field] : values_)
        if (key == name)
            return &field;
    return nullptr;
}

// An empty result means the field was not given; a field given as an empty text comes back as an
// empty text.
std::optional<std::string> Fields::optionalText(std::string_view name) const {
    const Field* field = get(name);
    return field ? std::optional<std::string>(field->text) : std::nullopt;
}

// Says whether the field was given, not whether its type has a number: a boolean that was given
// answers 0.
std::optional<unsigned long> Fields::number(std::string_view name) const {
    const Field* field = get(name);
    return field ? std::optional<unsigned long>(field->number) : std::nullopt;
}

std::optional<bool> Fields::flag(std::string_view name) const {
    const Field* field = get(name);
    return field ? std::optional<bool>(field->flag) : std::nullopt;
}

// Measures each name of the table and keeps the closest one within the limit. The longer of the
// two names sets the limit: "mod" against "mode" has length 4 and may differ by 1, "ownr" against
// "owner" has length 5 and may differ by 2. On a tie the earlier rule wins, because only a smaller
// distance replaces the best.
std::string_view nearestName(std::string_view name, const KindTable& table) {
    std::string_view best;
    std::size_t bestDistance = SIZE_MAX;
    for (const FieldRule& rule : table.fields) {
        std::size_t d = distance(name, rule.name);
        std::size_t longest = std::max(name.size(), rule.name.size());
        std::size_t allowed = longest >= 5 ? 2 : 1;
        if (d <= allowed && d < bestDistance) {
            best = rule.name;
            bestDistance = d;
        }
    }
    return best;
}

Result<Fields> checkFields(const Document& doc, const KindTable& table, Check check) {
    // Skipped for a delete, and for a document without a raw mapping. Required fields, values and
    // groups are checked in either case.
    if (check == Check::full && doc.Raw) {
        for (const auto& [k, v] : *doc.Raw) {
            if (!k.is<std::string>())
                return Error{"a field name must be text"};
            const std::string& name = k.as<std::string>();
            if (name == "kind" || name == "id" || name == "annotations" || table.find(name))
                continue;
            std::string_view near = nearestName(name, table);
            return Error{
                "unknown field \"" + name + "\"" +
                (near.empty() ? std::string() : " (did you mean \"" + std::string(near) + "\"?)")};
        }
    }
    Fields fields;
    for (const FieldRule& rule : table.fields) {
        const yaml::Value* v = findField(doc, rule.name);
        if (v == nullptr) {
            if (rule.required)
                return Error{"missing field \"" + std::string(rule.name) + "\""};
            continue;
        }
        Result<Field> field = checkValue(rule, *v, check);
        if (!field)
            return field.error();
        // Stored under the rule's name, a view into the table, not under the document's key.
        fields.add(rule.name, std::move(field.value()));
    }
    // A name that is no field would hide nothing: a slip there must not pass unseen.
    if (const Field* names = fields.get("sensitive"); names != nullptr && check == Check::full) {
        for (const std::string& name : names->items) {
            if (name == "kind" || name == "id" || name == "annotations" || table.find(name))
                continue;
            std::string_view near = nearestName(name, table);
            return Error{
                "field \"sensitive\" names no field of the " + std::string(table.kind) +
                " kind: \"" + name + "\"" +
                (near.empty() ? std::string() : " (did you mean \"" + std::string(near) + "\"?)")};
        }
    }
    for (const FieldGroup& group : table.exactlyOneOf) {
        std::vector<std::string_view> given;
        for (std::string_view name : group.names)
            if (fields.has(name))
                given.push_back(name);
        // For a group of "content" and "source" this reads: give either "content" or "source", not
        // both.
        if (given.size() > 1)
            return Error{group.names.size() == 2
                             ? "give either " + groupNames(group.names, " or ") + ", not both"
                             : "give only one of " + groupNames(group.names, ", ")};
        // Without a refusal of its own the group needs at least two names: the first goes before
        // the bracket, the rest inside it, as in: missing field "content" (or "source"). For a
        // single name the rest would be empty, which groupNames cannot take.
        if (given.empty())
            return Error{!group.refusal.empty()
                             ? std::string(group.refusal)
                             : "missing field " + groupNames(group.names.first(1), "") + " (or " +
                                   groupNames(group.names.subspan(1), " or ") + ")"};
    }
    for (const FieldGroup& group : table.atLeastOneOf) {
        bool any = std::any_of(group.names.begin(), group.names.end(),
                               [&](std::string_view name) { return fields.has(name); });
        if (!any)
            return Error{!group.refusal.empty()
                             ? std::string(group.refusal)
                             : "give at least one of " + groupNames(group.names, ", ")};
    }
    return fields;
}

// The switch has no default, so a compiler that checks switches can point out a type added without
// a name. The return after it covers a value outside the enumerators.
std::string_view typeName(FieldType type) {
    switch (type) {
    case FieldType::text:
        return "text";
    case FieldType::content:
        return "content";
    case FieldType::integer:
        return "integer";
    case FieldType::boolean:
        return "boolean";
    case FieldType::texts:
        return "texts";
    case FieldType::command:
        return "command";
    case FieldType::mode:
        return "mode";
    case FieldType::path:
        return "path";
    case FieldType::source:
        return "source";
    case FieldType::user:
        return "user";
    case FieldType::group:
        return "group";
    case FieldType::word:
        return "word";
    case FieldType::mapping:
        return "mapping";
    }
    return "text";
}

// Writes the object by hand in a fixed order, the fields in table order. Name, type, required and
// summary appear for each field; words only for the word type, bounds and default only where the
// rule sets them. The rule's expected text and a group's refusal are not written, so a reader of
// the JSON does not get those wordings.
std::string tableJSON(const KindTable& table) {
    std::string out = "{\n  \"kind\": ";
    jsonString(out, table.kind);
    out += ",\n  \"summary\": ";
    jsonString(out, table.summary);
    out += ",\n  \"fields\": [";
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
        const FieldRule& rule = table.fields[i];
        out += i == 0 ? "\n    {\"name\": " : ",\n    {\"name\": ";
        jsonString(out, rule.name);
        out += ", \"type\": ";
        jsonString(out, typeName(rule.type));
        if (rule.type == FieldType::word) {
            out += ", \"words\": [";
            for (std::size_t w = 0; w < rule.words.size(); ++w) {
                if (w > 0)
                    out += ", ";
                jsonString(out, rule.words[w]);
            }
            out += "]";
        }
        if (rule.minimum)
            out += ", \"minimum\": " + std::to_string(*rule.minimum);
        if (rule.maximum)
            out += ", \"maximum\": " + std::to_string(*rule.maximum);
        out += rule.required ? ", \"required\": true" : ", \"required\": false";
        if (!rule.defaultText.empty()) {
            out += ", \"default\": ";
            jsonString(out, rule.defaultText);
        }
        out += ", \"summary\": ";
        jsonString(out, rule.summary);
        out += "}";
    }
    out += "\n  ]";
    // These two bring their own leading comma, which is why none follows the closing bracket of
    // the fields.
    jsonGroups(out, "exactly_one_of", table.exactlyOneOf);
    jsonGroups(out, "at_least_one_of", table.atLeastOneOf);
    out += "\n}\n";
    return out;
}

} // namespace morl::entity
