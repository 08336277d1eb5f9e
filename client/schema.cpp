// morl schema: a JSON Schema (draft 7) of the documents of the kinds that have field tables
// here, for YAML editors (the yaml-language-server of VS Code, vim and emacs): completion of
// kinds and fields with their meaning as one types, and the checks of their types.
#include <boost/json.hpp>

#include "client/project/kind_tables.h"
#include "commands.h"
#include "output.h"
#include "state/paths.h"

namespace morl::client {

namespace json = boost::json;

namespace {

// The doubled backslash leaves \n for the regular expression to read. The pattern accepts an empty
// text, which is why text() adds minLength.
const char* const oneLine = "^[^\\n]*$";

// Takes the type's schema by value and hands it back with a description added: a summary "the
// port" and a default "22" give "the port (default: 22)". With neither, the key is left out.
json::object describe(json::object schema, const FieldRule& field) {
    std::string text = field.summary;
    if (field.defaultText)
        text += " (default: " + *field.defaultText + ")";
    if (!text.empty())
        schema["description"] = text;
    return schema;
}

json::object text() {
    return {{"type", "string"}, {"minLength", 1}, {"pattern", oneLine}};
}

json::object typeSchema(const FieldRule& field) {
    switch (field.type) {
    case FieldType::text:
        return text();
    case FieldType::content:
        return {{"type", "string"}};
    case FieldType::integer: {
        json::object schema{{"type", "integer"}};
        // Both limits are inclusive, and a missing one leaves that side open.
        if (field.minimum)
            schema["minimum"] = *field.minimum;
        if (field.maximum)
            schema["maximum"] = *field.maximum;
        return schema;
    }
    case FieldType::boolean:
        return {{"type", "boolean"}};
    case FieldType::texts:
        return {{"type", "array"}, {"items", text()}};
    case FieldType::command:
        // A program (an absolute path or a plain name), then texts or integers.
        return {{"type", "array"},
                {"minItems", 1},
                {"items", json::array{{{"type", "string"}, {"pattern", "^(/[^\\n]*|[^/\\n]+)$"}}}},
                {"additionalItems", {{"type", json::array{"string", "integer"}}}}};
    case FieldType::mode:
        // Quoted octal; a plain 0644 is read as a number.
        return {{"anyOf", json::array{{{"type", "string"}, {"pattern", "^[0-7]{3,4}$"}},
                                      {{"type", "integer"}, {"minimum", 0}, {"maximum", 4095}}}}};
    case FieldType::path:
        // Each slash must be followed by a component that is not empty, "." or "..": "/etc/app"
        // and "/etc/..x" pass, while "/", "/etc/", "/etc//app" and "/etc/../app" fail.
        return {{"type", "string"}, {"pattern", "^(/(?!\\.\\.?(/|$))[^/\\n]+)+$"}};
    case FieldType::source:
        // The first character may not be a slash, which also rules out the empty text.
        return {{"type", "string"}, {"pattern", "^[^/\\n][^\\n]*$"}};
    case FieldType::user:
    case FieldType::group:
        // Draft 7 keywords ignore values of other types: minLength and pattern act on a text alone
        // and minimum on a number alone, so one schema serves both forms.
        return {{"type", json::array{"string", "integer"}},
                {"minLength", 1},
                {"minimum", 0},
                {"pattern", oneLine}};
    case FieldType::word: {
        json::array words;
        for (const std::string& word : field.words)
            words.emplace_back(word);
        return {{"type", "string"}, {"enum", std::move(words)}};
    }
    case FieldType::mapping:
        // Keys must look like identifiers. An unquoted true or a null is neither text nor number,
        // so as a value it is flagged.
        return {{"type", "object"},
                {"propertyNames", {{"pattern", "^[A-Za-z_][A-Za-z0-9_]*$"}}},
                {"additionalProperties", {{"type", json::array{"string", "number"}}}}};
    case FieldType::other:
        break;
    }
    // An empty schema accepts any value: a field of type other is still completed by name and
    // described, but its value is not checked.
    return {};
}

json::array required(const std::vector<std::string>& names) {
    json::array out;
    for (const std::string& name : names)
        out.emplace_back(name);
    return out;
}

// Each group as the documents must give it: one and only one of its fields, or at least one.
json::array groups(const KindTable& table) {
    json::array all;
    for (const auto& [list, key] :
         {std::pair{&table.exactlyOneOf, "oneOf"}, std::pair{&table.atLeastOneOf, "anyOf"}}) {
        for (const std::vector<std::string>& group : *list) {
            // Each choice tests only that its field is present. For a group of a and b, a document
            // with both matches two choices, which fails "oneOf" and passes "anyOf"; one with
            // neither fails both.
            json::array choices;
            for (const std::string& name : group)
                choices.push_back(json::object{{"required", json::array{json::value(name)}}});
            // Every group gets an object of its own because a schema object can hold the key
            // "oneOf" only once; kindSchema joins them under "allOf", so all must hold.
            all.push_back(json::object{{key, std::move(choices)}});
        }
    }
    return all;
}

json::object kindSchema(const KindTable& table) {
    // The three names common to all kinds are repeated here because "additionalProperties": false
    // below looks only at the "properties" beside it, not at those of the outer schema; without
    // them each valid document would be refused.
    json::object properties{{"kind", {{"const", table.kind}}},
                            {"id", {{"$ref", "#/definitions/id"}}},
                            {"annotations", {{"$ref", "#/definitions/annotations"}}}};
    std::vector<std::string> needed = {"kind", "id"};
    for (const FieldRule& field : table.fields) {
        properties[field.name] = describe(typeSchema(field), field);
        if (field.required)
            needed.push_back(field.name);
    }
    json::object schema{{"description", table.summary},
                        {"type", "object"},
                        {"properties", std::move(properties)},
                        {"required", required(needed)},
                        {"additionalProperties", false}};
    // Draft 7 wants at least one schema in "allOf", so a table without groups leaves the key out.
    if (json::array all = groups(table); !all.empty())
        schema["allOf"] = std::move(all);
    return schema;
}

// Writes value with two more spaces for each level, since json::serialize puts everything on one
// line. The caller has already written the indentation before the value, so only inner lines and
// the closing bracket are padded here. Empty objects and arrays take the last branch and come out
// as {} or [].
void pretty(std::string& out, const json::value& value, std::size_t indent) {
    std::string pad(indent + 2, ' ');
    if (value.is_object() && !value.get_object().empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& [key, item] : value.get_object()) {
            // The key goes through serialize to be quoted and escaped.
            out += (first ? "" : ",\n") + pad + json::serialize(json::value(key)) + ": ";
            pretty(out, item, indent + 2);
            first = false;
        }
        out += "\n" + std::string(indent, ' ') + "}";
    } else if (value.is_array() && !value.get_array().empty()) {
        out += "[\n";
        bool first = true;
        for (const json::value& item : value.get_array()) {
            out += (first ? "" : ",\n") + pad;
            pretty(out, item, indent + 2);
            first = false;
        }
        out += "\n" + std::string(indent, ' ') + "]";
    } else {
        out += json::serialize(value);
    }
}

} // namespace

// Builds the whole schema in one pass over the kinds: each kind with a table adds a definition of
// its fields, a case that applies it when "kind" matches, and a name for completion. The first
// table that fails to load ends the work with its error.
Result<std::string> documentSchema(KindCatalogue& kinds) {
    json::array names;
    json::array cases;
    json::object definitions{
        {"id",
         {{"type", "string"}, {"minLength", 1}, {"description", "the entity's id, one line"}}},
        {"annotations",
         {{"type", "object"},
          {"description", "what the daemon reads of a document besides its fields"},
          {"properties",
           {{"pwd", {{"type", "string"}}},
            {"triggers",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description", "prefixes of ids updated when this entity changes"}}},
            {"blocks",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description", "prefixes of ids skipped when this entity fails"}}}}},
          {"additionalProperties", false}}}};
    for (const std::string& kind : kinds.names()) {
        Result<const KindTable*> table = kinds.table(kind);
        if (!table)
            return table.error();
        // A kind without a table gets no case, so its documents are held only to the common part.
        // They stay valid because the names are offered as "examples", not as an "enum".
        if (table.value() == nullptr)
            continue;
        names.emplace_back(kind);
        definitions[kind] = kindSchema(*table.value());
        // "required" matters in the condition: "properties" alone also holds when "kind" is
        // absent, and a document whose kind is not yet typed would then be checked against every
        // kind at once.
        cases.push_back(json::object{
            {"if", {{"properties", {{"kind", {{"const", kind}}}}}, {"required", {"kind"}}}},
            {"then", {{"$ref", "#/definitions/" + kind}}}});
    }
    // No "additionalProperties" at this level: it would not see the fields named in the cases and
    // would refuse them all.
    json::object schema{
        {"$schema", "http://json-schema.org/draft-07/schema#"},
        {"title", "morl entity document"},
        {"description", "one entity a document: its kind, its id and the kind's fields"},
        {"type", "object"},
        {"required", {"kind", "id"}},
        {"properties",
         {{"kind",
           {{"type", "string"},
            {"minLength", 1},
            {"description", "the kind of entity, an executable of /etc/morl/entities"},
            {"examples", names}}},
          {"id", {{"$ref", "#/definitions/id"}}},
          {"annotations", {{"$ref", "#/definitions/annotations"}}}}},
        {"allOf", std::move(cases)},
        {"definitions", std::move(definitions)}};
    std::string out;
    pretty(out, schema, 0);
    return out + "\n";
}

// Output starts only when the schema is complete, so a failure gives a message and status 1 with
// no partial schema.
int runSchema() {
    KindCatalogue kinds(kindTableDirectories(), Paths{}.entitiesDir);
    Result<std::string> schema = documentSchema(kinds);
    if (!schema) {
        say(schema.error().text);
        return 1;
    }
    writeOut(schema.value());
    return 0;
}

} // namespace morl::client
