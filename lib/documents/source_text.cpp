/*
 * Reads YAML text with libyaml for two separate questions: how its first document opens, and where
 * and why it fails to fit the expected shape. The first stops at the first document-start event,
 * so nothing after that is examined. The second loads one document after another and hands each to
 * a checker that walks the mapping down to the annotation lists, returning the first problem
 * found. An empty optional means "no problem" at every level and lets the walk go on. Each call
 * sets up and deletes its own parser, so calls share no state.
 */
#include "documents/source_text.h"

#include <yaml.h>

#include <map>
#include <new>

namespace morl {

namespace {

// One document loaded by libyaml, whose marks (unlike the reader's, which keep the line counts
// of earlier tools) are where the text stands.
class Loaded {
public:
    // Keeps only a reference, so the document must outlive this object and be deleted by the
    // caller.
    explicit Loaded(yaml_document_t& doc) : doc_(doc) {}

    // The walk has a fixed depth (root, annotations, list items), so an alias that points back at
    // its own parent cannot make it loop.
    std::optional<YamlProblem> check() {
        yaml_node_t* root = yaml_document_get_root_node(&doc_);
        if (root == nullptr || isNull(root))
            return std::nullopt;
        if (root->type != YAML_MAPPING_NODE)
            return wrong(root, "document", "a mapping");
        return fields(root, "", [&](std::string_view key, yaml_node_t* value) {
            if (key == "kind" || key == "id")
                return text(value, key);
            if (key == "annotations")
                return annotations(value);
            // Keys not named above pass with any value. The type is spelled out because all
            // returns of the lambda must deduce to the same one.
            return std::optional<YamlProblem>();
        });
    }

private:
    yaml_document_t& doc_;

    yaml_node_t* node(int index) { return yaml_document_get_node(&doc_, index); }

    // The view borrows the node's memory and dies with the document. The stored length is used
    // because an escaped zero byte may stand inside the text.
    static std::string_view scalarText(const yaml_node_t* n) {
        return {reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length};
    }

    static bool isNull(const yaml_node_t* n) {
        if (n->type != YAML_SCALAR_NODE)
            return false;
        // libyaml's loader gives an untagged scalar the string tag, so the tag reveals only an
        // explicit null; a bare one is known by its spelling below, and only when plain: a quoted
        // "null" stays a text.
        std::string_view tag = n->tag ? reinterpret_cast<const char*>(n->tag) : "";
        if (tag == YAML_NULL_TAG)
            return true;
        std::string_view t = scalarText(n);
        return n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
               (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL");
    }

    static const char* found(const yaml_node_t* n) {
        switch (n->type) {
        case YAML_SEQUENCE_NODE:
            return "a sequence";
        case YAML_MAPPING_NODE:
            return "a mapping";
        default:
            return "a text";
        }
    }

    static YamlProblem wrong(const yaml_node_t* n, std::string_view field, std::string_view want) {
        return {static_cast<unsigned>(n->start_mark.line + 1),
                static_cast<unsigned>(n->start_mark.column + 1),
                std::string(field) + ": expected " + std::string(want) + ", found " + found(n)};
    }

    // Walks the keys of a mapping: a key must be a text and set once; each value goes to
    // onValue with the key's text.
    template <class OnValue>
    std::optional<YamlProblem> fields(yaml_node_t* map, std::string_view path, OnValue onValue) {
        // Made anew for each mapping, so a "pwd" at the top level does not clash with one under
        // annotations.
        std::map<std::string, unsigned, std::less<>> seen;
        for (yaml_node_pair_t* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top;
             ++p) {
            yaml_node_t* key = node(p->key);
            yaml_node_t* value = node(p->value);
            if (key == nullptr || value == nullptr)
                continue;
            if (key->type != YAML_SCALAR_NODE)
                return wrong(key, std::string(path) + "key", "a text");
            // A null key counts as the empty text, so "~" and "null" in one mapping are the same
            // key set twice.
            std::string name(isNull(key) ? std::string_view() : scalarText(key));
            unsigned line = static_cast<unsigned>(key->start_mark.line + 1);
            auto [it, added] = seen.try_emplace(name, line);
            if (!added)
                return YamlProblem{line, static_cast<unsigned>(key->start_mark.column + 1),
                                   std::string(path) + name + ": set again (first on line " +
                                       std::to_string(it->second) + ")"};
            if (std::optional<YamlProblem> problem = onValue(name, value))
                return problem;
        }
        return std::nullopt;
    }

    // A null is a scalar too, so "id:" with no value passes.
    std::optional<YamlProblem> text(yaml_node_t* value, std::string_view field) {
        if (value->type != YAML_SCALAR_NODE)
            return wrong(value, field, "a text");
        return std::nullopt;
    }

    std::optional<YamlProblem> list(yaml_node_t* value, const std::string& field) {
        if (isNull(value))
            return std::nullopt;
        if (value->type != YAML_SEQUENCE_NODE)
            return wrong(value, field, "a sequence of texts");
        int index = 0;
        for (yaml_node_item_t* i = value->data.sequence.items.start;
             i < value->data.sequence.items.top; ++i, ++index) {
            yaml_node_t* item = node(*i);
            // Null items pass as scalars. A mapping as the second trigger gives
            // "annotations.triggers[1]: expected a text, found a mapping".
            if (item != nullptr && item->type != YAML_SCALAR_NODE)
                return wrong(item, field + "[" + std::to_string(index) + "]", "a text");
        }
        return std::nullopt;
    }

    std::optional<YamlProblem> annotations(yaml_node_t* value) {
        if (isNull(value))
            return std::nullopt;
        if (value->type != YAML_MAPPING_NODE)
            return wrong(value, "annotations", "a mapping");
        return fields(value, "annotations.", [&](std::string_view key, yaml_node_t* v) {
            if (key == "pwd")
                return text(v, "annotations.pwd");
            if (key == "triggers" || key == "blocks")
                return list(v, "annotations." + std::string(key));
            return std::optional<YamlProblem>();
        });
    }
};

YamlProblem syntaxProblem(const yaml_parser_t& parser, std::string_view content) {
    YamlProblem problem{static_cast<unsigned>(parser.problem_mark.line + 1),
                        static_cast<unsigned>(parser.problem_mark.column + 1),
                        parser.problem ? parser.problem : "cannot be read"};
    if (parser.error == YAML_MEMORY_ERROR)
        problem.text = "out of memory";
    if (parser.problem_mark.index < content.size() && content[parser.problem_mark.index] == '\t' &&
        problem.text.find("tab") == std::string::npos)
        problem.text += " (a tab: YAML indents with spaces)";
    return problem;
}

} // namespace

FirstDocument firstDocument(std::string_view content) {
    FirstDocument first;
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser))
        throw std::bad_alloc();
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(content.data()),
                                 content.size());
    yaml_event_t event;
    while (yaml_parser_parse(&parser, &event)) {
        // Copied first because yaml_event_delete clears the event, and the loop condition below
        // still needs the type.
        yaml_event_type_t type = event.type;
        if (type == YAML_STREAM_START_EVENT)
            first.plain = event.data.stream_start.encoding == YAML_UTF8_ENCODING;
        if (type == YAML_DOCUMENT_START_EVENT) {
            first.exists = true;
            first.explicitStart = !event.data.document_start.implicit;
            // Combined with the encoding result from the stream start, which comes earlier; either
            // one can make the text not plain.
            first.plain = first.plain && event.data.document_start.version_directive == nullptr &&
                          event.data.document_start.tag_directives.start ==
                              event.data.document_start.tag_directives.end;
        }
        yaml_event_delete(&event);
        if (type == YAML_DOCUMENT_START_EVENT || type == YAML_STREAM_END_EVENT)
            break;
    }
    yaml_parser_delete(&parser);
    return first;
}

std::optional<YamlProblem> locateYamlProblem(std::string_view content) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser))
        throw std::bad_alloc();
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(content.data()),
                                 content.size());
    std::optional<YamlProblem> problem;
    for (;;) {
        yaml_document_t doc;
        if (!yaml_parser_load(&parser, &doc)) {
            problem = syntaxProblem(parser, content);
            break;
        }
        // Past the last document libyaml still loads successfully but yields a document without a
        // root; an empty document between markers has a null scalar as its root, so it does not
        // end the loop.
        bool end = yaml_document_get_root_node(&doc) == nullptr;
        if (!end)
            problem = Loaded(doc).check();
        // Needed for the rootless document as well. The problem owns its text, so it outlives the
        // nodes it describes.
        yaml_document_delete(&doc);
        if (end || problem)
            break;
    }
    yaml_parser_delete(&parser);
    return problem;
}

} // namespace morl
