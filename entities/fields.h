#pragma once

// The fields a kind takes, declared once, in a table in the kind's own source. The table
// checks a document before the kind touches anything (a field it does not know, a required
// one missing, a value of the wrong type or form, a group of which exactly one or at least one
// must be given) and hands the kind the checked values. "<kind> --fields" prints it as JSON:
// the build writes that to share/morl/kinds/<kind>.json, which the client checks documents
// against before sending them, and from which the manual page's lists of fields are made.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "documents/document.h"
#include "entity.h"

namespace morl::entity {

// One field of a kind.
struct FieldRule {
    std::string_view name;
    FieldType type = FieldType::text;
    bool required = false;
    std::string_view defaultText = {}; // what holds without it, as users read it; may be empty
    std::string_view summary = {};     // one line of meaning
    std::span<const std::string_view> words = {}; // the words a word may be
    std::optional<long long> minimum = {};        // bounds of an integer
    std::optional<long long> maximum = {};
    // What a value of the wrong type must be, where the type's own words would say less
    // ("a list of group names"); empty: the type's.
    std::string_view expected = {};
};

// The field every shipped kind has: the names of this document's fields whose values are
// secret, which no line of any action shows (see keepSensitive). Each name must be a field of
// the kind (or kind, id, annotations).
inline constexpr FieldRule sensitiveField{
    .name = "sensitive",
    .type = FieldType::texts,
    .defaultText = "none",
    .summary =
        "the names of the fields of this document whose values are secret: no line shows them",
    .expected = "a list of field names"};

// Fields of which one and only one (exactlyOneOf), or at least one (atLeastOneOf), is given.
struct FieldGroup {
    std::span<const std::string_view> names;
    std::string_view refusal = {}; // what a document that gives none is told; empty: the usual
};

struct KindTable {
    std::string_view kind;
    std::string_view summary; // one line
    std::span<const FieldRule> fields;
    std::span<const FieldGroup> exactlyOneOf = {};
    std::span<const FieldGroup> atLeastOneOf = {};

    const FieldRule* find(std::string_view name) const;
};

// The checked values of a document, by field name.
class Fields {
public:
    // The field's value, or nullptr when the document does not give it.
    const Field* get(std::string_view name) const;
    Field* get(std::string_view name) { return const_cast<Field*>(std::as_const(*this).get(name)); }
    bool has(std::string_view name) const { return get(name) != nullptr; }
    // The text of a field the table requires (or that has been checked to be there).
    const std::string& text(std::string_view name) const { return get(name)->text; }
    std::optional<std::string> optionalText(std::string_view name) const;
    // The number of a mode, user, group or integer.
    std::optional<unsigned long> number(std::string_view name) const;
    std::optional<bool> flag(std::string_view name) const;

    void add(std::string_view name, Field field) { values_.emplace_back(name, std::move(field)); }

private:
    std::vector<std::pair<std::string_view, Field>> values_;
};

// How much a check asks of a document. A delete gets the document that was applied before, so
// that whatever was applied can always be removed: a field the kind no longer knows is let be,
// and users and groups are not looked up (they may be gone already), so their number is 0.
enum class Check { full, forDelete };

// Checks every field of doc against table: unknown fields first, in the document's order (the
// nearest known name offered when one is close), then each field of the table in its order,
// then the groups. Fields every document has (kind, id, annotations) are no fields of a table.
// The error is one line that names the field and what is wrong.
Result<Fields> checkFields(const Document& doc, const KindTable& table, Check check = Check::full);

// The known name nearest to name when it is close enough to be a slip of the fingers (one
// edit in a short name, two in a longer one; swapped neighbours count as one), or empty.
std::string_view nearestName(std::string_view name, const KindTable& table);

// The table as the JSON the build writes to share/morl/kinds/<kind>.json.
std::string tableJSON(const KindTable& table);

// The JSON type name of a field type ("path", "mode", ...).
std::string_view typeName(FieldType type);

} // namespace morl::entity
