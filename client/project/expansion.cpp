/*
 * Turns a written document into the copies it stands for and decides which of them are kept.
 * expansionOf reads both annotations from the source as written, parses the condition without
 * evaluating it, and makes one copy for each item of the list, or a single copy without an item
 * when there is no loop. keeps then evaluates the condition for one copy with that copy's item and
 * number bound, so one condition can keep some items and drop others. The copies point into the
 * list the renderer returned, so that list must stay in place while they are used.
 */
#include "expansion.h"

#include <cctype>

#include "documents/yaml/emitter.h"

namespace morl::client {

namespace {

const std::string forms = "the forms are NAME, NAME == TEXT and NAME != TEXT";

// The result is a view into text and must not outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A variable's dotted name: letters, digits, "_" and "-", parts none of them empty.
bool isName(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string_view::npos)
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// The empty string stands for a scalar, so callers test the first character to learn whether value
// is a list or a mapping.
const char* whatItIs(const yaml::Value& value) {
    return value.is<yaml::Sequence>() ? "a list" : value.is<yaml::Mapping>() ? "a mapping" : "";
}

const char* typeOf(const yaml::Value& value) {
    if (*whatItIs(value) != '\0')
        return whatItIs(value);
    return value.is<std::string>()  ? "a text"
           : value.is<bool>()       ? "a boolean"
           : value.is<yaml::Null>() ? "null"
                                    : "a number";
}

// A scalar as a text to compare: a text as it is, anything else as YAML writes it.
std::string textOf(const yaml::Value& value) {
    if (value.is<std::string>())
        return value.as<std::string>();
    // A null compares as an empty text, so a null variable satisfies NAME == "".
    if (value.is<yaml::Null>())
        return "";
    return yaml::writtenScalar(value);
}

// How an item is named in messages: a text or number itself, a mapping by its name or id; a
// secret never.
std::string itemLabel(const yaml::Value& item, std::size_t number, Renderer& renderer) {
    std::string label = "item " + std::to_string(number);
    // Tested before any text is taken from the item, since the label goes into messages.
    if (renderer.holdsSecret(item))
        return label;
    const yaml::Value* shown = &item;
    if (item.is<yaml::Mapping>()) {
        shown = nullptr;
        // The outer loop runs over the keys, so name wins over id wherever they stand in the
        // mapping: {id: 7, name: ann} as item 2 gives "item 2 (ann)". A list or mapping under
        // either key is passed over.
        for (const char* key : {"name", "id"})
            for (const auto& [k, v] : item.as<yaml::Mapping>())
                if (shown == nullptr && k.is<std::string>() && k.as<std::string>() == key &&
                    !v.is<yaml::Sequence>() && !v.is<yaml::Mapping>())
                    shown = &v;
    }
    if (shown == nullptr || shown->is<yaml::Sequence>() || shown->is<yaml::Null>())
        return label;
    std::string text = textOf(*shown);
    if (text.empty() || text.size() > 40 || text.find('\n') != std::string::npos)
        return label;
    return label + " (" + text + ")";
}

// The text of a written scalar, or nullopt for anything else.
std::optional<std::string> scalarText(const WrittenValue& value) {
    if (!value || value.node.node().kind != yaml::NodeKind::scalar)
        return std::nullopt;
    return std::string(value.node.text());
}

} // namespace

Result<Condition> parseCondition(std::string_view text) {
    Condition condition;
    std::size_t at = text.find("==");
    std::size_t other = text.find("!=");
    // The operator that comes first decides, so a later one inside a quoted text is only text: in
    // a != "x==y" the != at 2 precedes the == at 7, and the text becomes x==y.
    if (other != std::string_view::npos && (at == std::string_view::npos || other < at)) {
        at = other;
        condition.test = Condition::Test::differs;
    } else if (at != std::string_view::npos) {
        condition.test = Condition::Test::equals;
    }
    // Without an operator at is npos, and substr takes the whole text as the name.
    std::string_view name = trimmed(text.substr(0, at));
    if (!isName(name))
        return Error{std::string(text) + ": " + forms};
    condition.name = name;
    if (at == std::string_view::npos)
        return condition;
    std::string_view value = trimmed(text.substr(at + 2));
    // One matching pair of quotes is removed and what it encloses is taken as it is, blanks and
    // operators included. An unquoted text may hold no operator or quote characters, so a === b is
    // refused, its rest being "= b".
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    else if (value.find_first_of("=!<>&|\"'") != std::string_view::npos)
        return Error{std::string(text) + ": " + forms};
    condition.text = value;
    return condition;
}

Result<bool> conditionHolds(const Condition& condition, const yaml::Value* value) {
    if (value == nullptr)
        return Error{"variable " + condition.name + " is not defined"};
    if (condition.test != Condition::Test::holds) {
        if (*whatItIs(*value) != '\0')
            return Error{condition.name + " is " + whatItIs(*value) +
                         ", which == and != cannot compare with a text"};
        // Both operators share one comparison: for != the right side is false, so a match gives
        // false and a mismatch gives true.
        return (textOf(*value) == condition.text) == (condition.test == Condition::Test::equals);
    }
    const auto& v = value->v;
    if (const bool* b = std::get_if<bool>(&v))
        return *b;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&v))
        return *i != 0;
    if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v))
        return *u != 0;
    if (const double* d = std::get_if<double>(&v))
        return *d != 0;
    // Only emptiness counts for a text, so the texts "false" and "0" both hold.
    if (const std::string* s = std::get_if<std::string>(&v))
        return !s->empty();
    if (value->is<yaml::Sequence>())
        return !value->as<yaml::Sequence>().empty();
    if (value->is<yaml::Mapping>())
        return !value->as<yaml::Mapping>().empty();
    return !value->is<yaml::Null>();
}

Result<Expansion> expansionOf(const DocumentSource& source, Renderer& renderer) {
    Expansion expansion;
    const yaml::Parser& parser = *source.parser;
    WrittenValue annotations = writtenMember(parser, writtenRoot(source), "annotations");
    WrittenValue when = writtenMember(parser, annotations, whenKey);
    WrittenValue each = writtenMember(parser, annotations, eachKey);
    expansion.annotated = when || each;
    // The condition is only parsed here: it may name item or index, which have no value until
    // keeps binds them for a copy.
    if (when) {
        std::optional<std::string> text = scalarText(when);
        if (!text)
            return Error{placeOf(source, when) + "when: " + forms};
        Result<Condition> condition = parseCondition(*text);
        if (!condition)
            return Error{placeOf(source, when) + "when: " + condition.error().text};
        expansion.when = std::move(condition).value();
    }
    if (!each) {
        expansion.copies.emplace_back();
        return expansion;
    }
    std::optional<std::string> name = scalarText(each);
    if (!name || !isName(*name))
        return Error{placeOf(source, each) + "each: expected the name of a list variable"};
    bool secret = false;
    // No bindings are passed, so the loop's list cannot be named through the copy's own item or
    // index.
    const yaml::Value* list = renderer.lookup(*name, nullptr, secret);
    if (list == nullptr)
        return Error{placeOf(source, each) + "each: variable " + *name + " is not defined"};
    if (!list->is<yaml::Sequence>())
        return Error{placeOf(source, each) + "each: " + *name + " is " + typeOf(*list) +
                     ", not a list"};
    std::size_t number = 0;
    // An empty list leaves copies empty, and the document then stands for nothing at all.
    for (const yaml::Value& item : list->as<yaml::Sequence>()) {
        ++number;
        expansion.copies.push_back({&item, number, itemLabel(item, number, renderer)});
    }
    return expansion;
}

Bindings bindingsOf(const DocumentCopy& copy, yaml::Value& index) {
    if (copy.item == nullptr)
        return {};
    // Stored in the caller's variable because the returned bindings hold its address, just as they
    // hold the item's.
    index = yaml::Value(static_cast<std::int64_t>(copy.number));
    return {{std::string(itemName), copy.item}, {std::string(indexName), &index}};
}

Result<bool> keeps(const Expansion& expansion, const DocumentCopy& copy, Renderer& renderer,
                   const DocumentSource& source) {
    if (!expansion.when)
        return true;
    // Has to live until conditionHolds is done, since value may point at it when the condition
    // names index.
    yaml::Value index;
    Bindings bindings = bindingsOf(copy, index);
    bool secret = false;
    const yaml::Value* value = renderer.lookup(expansion.when->name, &bindings, secret);
    Result<bool> holds = conditionHolds(*expansion.when, value);
    if (!holds) {
        // The annotation is located again only on failure, to give the error its place in the
        // document.
        WrittenValue when = writtenMember(
            *source.parser, writtenMember(*source.parser, writtenRoot(source), "annotations"),
            whenKey);
        return Error{placeOf(source, when) + "when: " + holds.error().text};
    }
    return holds;
}

} // namespace morl::client
