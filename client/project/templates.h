#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "documents/document.h"
#include "documents/yaml/parser.h"
#include "documents/yaml/value.h"
#include "mustache.h"
#include "trust.h"
#include "variables.h"

namespace morl::client {

// The tag that keeps one value of a document, or one template file, as it is written: nothing
// in it is rendered, so "{{" stays "{{" (alert rules, Go templates).
inline constexpr std::string_view literalTag = "!literal";

// Renders document values and template files with the project's variables and this machine's
// facts (see mustache.h for the rules).
class Renderer {
public:
    // facts is asked once, when the first text with a tag is rendered or a name is looked up.
    // The values at sensitivePaths (and everything inside them) are secrets.
    Renderer(yaml::Mapping values, std::function<yaml::Mapping()> facts,
             std::vector<VariablePath> sensitivePaths = {});
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // text rendered. On a failure the error says what is wrong ("variable x is not defined")
    // and place receives where in text.
    Result<std::string> render(std::string_view text, TemplatePlace& place);
    // The same with bindings (a loop's item and index) over the variables; sensitive is set
    // when a tag used a secret.
    Result<std::string> render(std::string_view text, TemplatePlace& place,
                               const Bindings* bindings, bool& sensitive);

    // The value a dotted name stands for, or nullptr; sensitive is set when it is a secret.
    const yaml::Value* lookup(std::string_view name, const Bindings* bindings, bool& sensitive);
    // Whether value, one of those lookup gives, is or holds a secret.
    bool holdsSecret(const yaml::Value& value);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One document as read, with what rendering and checking it needs to know of its file.
struct DocumentSource {
    std::string name;           // the file as messages name it
    std::string_view content;   // the file's bytes
    const yaml::Parser* parser; // the parser of content that gave root
    yaml::NodeRef root;         // the document's mapping, as written
    // Which copy of the document this is, for messages: "instance shop, item 2 (ann)"; empty
    // for a document that stands for itself.
    std::string copy = {};
};

// A value as written: where it stands (an alias, or the node itself) and the node it is.
struct WrittenValue {
    yaml::NodeRef at;
    yaml::NodeRef node;
    explicit operator bool() const { return static_cast<bool>(node); }
};

// The document's root mapping as written.
WrittenValue writtenRoot(const DocumentSource& source);
// The node at as written (at may be an alias).
WrittenValue writtenAt(const yaml::Parser& parser, yaml::NodeRef at);
// The value of key in the written mapping map, or nothing.
WrittenValue writtenMember(const yaml::Parser& parser, const WrittenValue& map,
                           std::string_view key);
// The key itself, or nothing.
WrittenValue writtenKey(const yaml::Parser& parser, const WrittenValue& map, std::string_view key);

// Where value (the document's root when there is none) stands in its file, for messages:
// "FILE:LINE:COLUMN: ", followed by "COPY: " for a copy. inText places a spot inside a text
// value (a tag of a template), counted from the text's start.
std::string placeOf(const DocumentSource& source, const WrittenValue& value,
                    const TemplatePlace* inText = nullptr);

// Where template files are read, and who may have written them.
struct TemplateFiles {
    std::string dir; // the project directory; empty when there is none (fmt of standard input)
    const Trust* trust = nullptr;
};

// What one rendering of a document takes beyond the variables, and what it found.
struct Rendering {
    const Bindings* bindings = nullptr; // a loop's item and index
    // Set by renderDocument: the top-level fields whose values received a secret.
    std::set<std::string> sensitiveFields = {};
};

// Renders every text value of doc in place (never a key, so nothing changes a document's
// structure; never a value tagged !literal) and turns a file document's "template" (a file
// beneath files.dir, rendered unless tagged !literal) into its "content". A value that is
// exactly one tag of a list or a mapping becomes that list or mapping. Every problem is one
// line in problems, naming the file, the line and the column. Returns whether doc changed.
bool renderDocument(Document& doc, const DocumentSource& source, Renderer& renderer,
                    const TemplateFiles& files, std::vector<std::string>& problems,
                    Rendering* rendering = nullptr);

// The name of the one tag that text is, when it is exactly one tag that inserts a value
// ("{{ item.groups }}"); empty otherwise.
std::string_view soleTag(std::string_view text);

// The document in the daemon's layout, keeping whether its annotations have lists at all (an
// empty "blocks" list means something to the daemon; a missing one something else).
void appendDocument(std::string& out, const Document& doc);

// The bytes of a file below dir, opened without leaving dir: relative, no "..", and no
// symbolic link that leads out; a regular file of at most inputMaxBytes.
Result<std::string> readBeneath(const std::string& dir, const std::string& path);

} // namespace morl::client
