/*
 * Turns a decoded document with {{...}} tags into its final form, and writes documents back out as
 * YAML. renderDocument first renders the texts in place, walking the decoded values beside the
 * parser's written nodes so that a problem can name its line and column, then swaps a file
 * document's template for its content. A Renderer supplies the variables, the facts and the
 * knowledge of which values are secret, which it keeps by address. Failures are collected in
 * problems and do not stop the walk, and fields that took a secret are gathered in Rendering for
 * the caller.
 */
#include "templates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "base/fd.h"
#include "base/syserror.h"
#include "documents/yaml/emitter.h"
#include "input_files.h"
#include "variables.h"

namespace morl::client {

namespace {

bool isLiteral(const WrittenValue& value) {
    return value && value.node.tag() == literalTag;
}

yaml::Value* rawEntry(Document& doc, std::string_view key) {
    if (!doc.Raw)
        return nullptr;
    for (auto& [k, v] : *doc.Raw)
        if (k.is<std::string>() && k.as<std::string>() == key)
            return &v;
    return nullptr;
}

void appendList(std::string& out, const std::vector<std::string>& list) {
    // The caller has written the key and its colon without a line break, so an empty list must
    // finish that same line.
    if (list.empty()) {
        out += " []\n";
        return;
    }
    out += '\n';
    for (const std::string& item : list) {
        out += "        - ";
        yaml::appendText(out, item, 10);
    }
}

// The column of the first character of line (1-based) of content that is not a space.
std::size_t indentOf(std::string_view content, std::size_t line) {
    // The result is a count of spaces, so adding a 1-based column within the text gives a 1-based
    // column in the file: 4 spaces and column 1 make 5. A line past the end of content gives 0.
    std::size_t at = 0;
    for (std::size_t n = 1; n < line && at != std::string_view::npos; ++n) {
        at = content.find('\n', at);
        if (at != std::string_view::npos)
            ++at;
    }
    if (at == std::string_view::npos)
        return 0;
    std::size_t spaces = 0;
    while (at + spaces < content.size() && content[at + spaces] == ' ')
        ++spaces;
    return spaces;
}

// Renders the texts of one document in place.
class DocumentRenderer {
public:
    DocumentRenderer(Renderer& renderer, const DocumentSource& source,
                     std::vector<std::string>& problems, Rendering& rendering)
        : renderer_(renderer), source_(source), problems_(problems), rendering_(rendering) {}

    // Stays false when rendering leaves every text as it was, so a document without effective tags
    // counts as unchanged.
    bool changed = false;

    // Everything before the call to mapping() runs with field_ unset, which is how usedSecret()
    // knows to report a secret there instead of noting a field to hide.
    void document(Document& doc) {
        WrittenValue root = writtenAt(*source_.parser, source_.root);
        text(doc.Kind, writtenMember(*source_.parser, root, "kind"));
        text(doc.ID, writtenMember(*source_.parser, root, "id"));
        WrittenValue annotations = writtenMember(*source_.parser, root, "annotations");
        text(doc.Annotations.Pwd, writtenMember(*source_.parser, annotations, "pwd"));
        for (const char* name : {"triggers", "blocks"}) {
            auto& list = name[0] == 't' ? doc.Annotations.Triggers : doc.Annotations.Blocks;
            if (!list)
                continue;
            WrittenValue items = writtenMember(*source_.parser, annotations, name);
            // The written items are stepped through beside the decoded ones. When there is no
            // written item, writtenAt() gives an empty value and problems are placed at the start
            // of the document.
            yaml::NodeRef item = items ? items.node.firstChild() : yaml::NodeRef{};
            for (std::string& entry : *list) {
                text(entry, writtenAt(*source_.parser, item));
                if (item)
                    item = item.next();
            }
        }
        if (doc.Raw)
            mapping(*doc.Raw, root, true);
    }

private:
    Renderer& renderer_;
    const DocumentSource& source_;
    std::vector<std::string>& problems_;
    Rendering& rendering_;
    const std::string* field_ = nullptr; // the top-level field being rendered; none: the
                                         // document's own keys

    void usedSecret(const WrittenValue& raw) {
        if (field_ != nullptr)
            rendering_.sensitiveFields.insert(*field_);
        else
            problems_.push_back(placeOf(source_, raw) +
                                "a secret cannot go into a document's kind, id or annotations, "
                                "which every line about it shows");
    }

    void text(std::string& value, WrittenValue raw) {
        if (value.find("{{") == std::string::npos || isLiteral(raw))
            return;
        // render() sets this to the place within the text, which placeOf() then turns into a place
        // in the file.
        TemplatePlace inText;
        bool secret = false;
        Result<std::string> out = renderer_.render(value, inText, rendering_.bindings, secret);
        if (!out) {
            problems_.push_back(placeOf(source_, raw, &inText) + out.error().text);
            return;
        }
        if (secret)
            usedSecret(raw);
        if (out.value() != value) {
            value = std::move(out).value();
            changed = true;
        }
    }

    void value(yaml::Value& v, WrittenValue raw) {
        // Returning here leaves everything beneath a !literal list or mapping unrendered too, not
        // just a single text.
        if (isLiteral(raw))
            return;
        if (v.is<std::string>()) {
            // A value that is one tag of a list or a mapping takes it whole.
            if (std::string_view name = soleTag(v.as<std::string>()); !name.empty()) {
                bool secret = false;
                // With ports a list of 80 and 443, "{{ ports }}" becomes that list and not a text.
                // A name that gives a scalar, or nothing, goes on to text() and is rendered like
                // other tags.
                const yaml::Value* found = renderer_.lookup(name, rendering_.bindings, secret);
                if (found != nullptr &&
                    (found->is<yaml::Sequence>() || found->is<yaml::Mapping>())) {
                    // The check must be made on found, not on v after the assignment: secrets are
                    // known by address, and the copy has addresses of its own. The copied value is
                    // not rendered again, so tags inside it stay as they are.
                    if (renderer_.holdsSecret(*found))
                        usedSecret(raw);
                    v = *found;
                    changed = true;
                    return;
                }
            }
            text(v.as<std::string>(), raw);
        } else if (v.is<yaml::Sequence>()) {
            // If what was written here is not a sequence, there are no items to pair with, and the
            // entries share the place of raw.
            yaml::NodeRef item = raw && raw.node.node().kind == yaml::NodeKind::sequence
                                     ? raw.node.firstChild()
                                     : yaml::NodeRef{};
            for (yaml::Value& entry : v.as<yaml::Sequence>()) {
                value(entry, item ? writtenAt(*source_.parser, item) : raw);
                if (item)
                    item = item.next();
            }
        } else if (v.is<yaml::Mapping>()) {
            mapping(v.as<yaml::Mapping>(), raw, false);
        }
    }

    // A mapping's values; its entries are in the order written, so they pair with the written
    // mapping's entries one by one (the document's own keys kind, id and annotations, kept
    // apart, are passed over). top: the document's own fields.
    void mapping(yaml::Mapping& entries, WrittenValue raw, bool top) {
        // k always stands on a key, with its value as the next sibling, and only moves forward.
        // For written keys kind, id, path and mode, looking for path passes over kind and id and
        // leaves k on mode.
        yaml::NodeRef k = raw && raw.node.node().kind == yaml::NodeKind::mapping
                              ? raw.node.firstChild()
                              : yaml::NodeRef{};
        for (auto& [key, item] : entries) {
            std::string name = key.is<std::string>() ? key.as<std::string>() : "";
            WrittenValue at;
            while (k && k.next()) {
                yaml::NodeRef keyNode = source_.parser->resolve(k);
                yaml::NodeRef valueNode = k.next();
                k = valueNode.next();
                if (keyNode.node().kind == yaml::NodeKind::scalar && keyNode.text() == name) {
                    at = writtenAt(*source_.parser, valueNode);
                    break;
                }
            }
            // Nested mappings come with top false and leave field_ alone, so a secret used in
            // TOKEN beneath env marks the whole field env. It points at the local name and so is
            // cleared before name goes away.
            if (top)
                field_ = &name;
            value(item, at ? at : raw);
            if (top)
                field_ = nullptr;
        }
    }
};

// A file document's template, rendered unless it is tagged !literal, becomes its content.
void expandTemplate(Document& doc, const DocumentSource& source, Renderer& renderer,
                    const TemplateFiles& files, std::vector<std::string>& problems,
                    Rendering& rendering) {
    // The entry holds the path after its own tags were rendered, while raw below is looked up in
    // the document as written and serves for the place and the !literal tag.
    yaml::Value* entry = rawEntry(doc, "template");
    if (entry == nullptr)
        return;
    WrittenValue raw =
        writtenMember(*source.parser, writtenAt(*source.parser, source.root), "template");
    // placeOf() ends its text with ": ", which suits a message put after it; the last two
    // characters are cut off where the place goes in parentheses below.
    std::string where = placeOf(source, raw);
    auto fail = [&](const std::string& why) { problems.push_back(where + why); };
    if (rawEntry(doc, "content") != nullptr || rawEntry(doc, "source") != nullptr)
        return fail("template goes with neither content nor source");
    // This also catches a template whose sole tag was replaced by a list or a mapping.
    if (!entry->is<std::string>() || entry->as<std::string>().empty())
        return fail("template must be the path of a file in the project directory");
    std::string path = entry->as<std::string>();
    if (files.dir.empty())
        return fail("template " + path +
                    ": without a project directory there is none to read it from (give --pwd)");
    std::string full = files.dir + "/" + path;
    // The check is optional, made only when files carries a trust, and comes before the file is
    // read.
    if (files.trust != nullptr)
        if (Result<void> r = checkUnchangeable(*files.trust, full, "template"); !r)
            return fail(r.error().text);
    Result<std::string> text = readBeneath(files.dir, path);
    if (!text)
        return fail("template " + text.error().text);
    std::string content = std::move(text).value();
    if (!isLiteral(raw)) {
        TemplatePlace place;
        bool secret = false;
        Result<std::string> rendered = renderer.render(content, place, rendering.bindings, secret);
        if (!rendered)
            return problems.push_back(full + ":" + std::to_string(place.line + 1) + ":" +
                                      std::to_string(place.column) + ": " + rendered.error().text +
                                      " (template of " + where.substr(0, where.size() - 2) + ")");
        content = std::move(rendered).value();
        // The field is noted as content, not template, because the entry is renamed just below and
        // masking goes by the final name.
        if (secret)
            rendering.sensitiveFields.insert("content");
    }
    // Changing the key and value in place keeps the entry's position among the document's fields.
    for (auto& [key, value] : *doc.Raw) {
        if (key.is<std::string>() && key.as<std::string>() == "template") {
            key = yaml::Value(std::string("content"));
            value = yaml::Value(std::move(content));
        }
    }
}

} // namespace

// Keeps both the node as it stands in the document, for its place and its siblings, and the
// resolved node, for its kind, tag and text. An empty place gives an empty value, so lookups can
// be chained without checking each step.
WrittenValue writtenAt(const yaml::Parser& parser, yaml::NodeRef at) {
    if (!at)
        return {};
    return {at, parser.resolve(at)};
}

WrittenValue writtenRoot(const DocumentSource& source) {
    return writtenAt(*source.parser, source.root);
}

WrittenValue writtenKey(const yaml::Parser& parser, const WrittenValue& map, std::string_view key) {
    if (!map || map.node.node().kind != yaml::NodeKind::mapping)
        return {};
    // A mapping's children alternate between key and value, hence the two steps at a time; the
    // first key that matches wins.
    for (yaml::NodeRef k = map.node.firstChild(); k && k.next(); k = k.next().next()) {
        yaml::NodeRef name = parser.resolve(k);
        if (name.node().kind == yaml::NodeKind::scalar && name.text() == key)
            return writtenAt(parser, k);
    }
    return {};
}

WrittenValue writtenMember(const yaml::Parser& parser, const WrittenValue& map,
                           std::string_view key) {
    // The value is the sibling of the key as written, so the step is taken from k.at and not from
    // the resolved k.node.
    WrittenValue k = writtenKey(parser, map, key);
    return k ? writtenAt(parser, k.at.next()) : WrittenValue{};
}

std::string placeOf(const DocumentSource& source, const WrittenValue& value,
                    const TemplatePlace* inText) {
    // Without a written value the place is the start of the document, and inText is ignored.
    yaml::NodeRef at = value ? value.at : source.root;
    const yaml::Node& node = at.node();
    std::size_t line = node.line;
    std::size_t column = node.column;
    if (inText != nullptr && value) {
        // A block scalar's text starts on the line after its indicator, indented; a quoted
        // one after its quote.
        const yaml::Node& scalar = value.node.node();
        bool block = scalar.style == yaml::ScalarStyle::block;
        line += (block ? 1 : 0) + inText->line;
        if (block || inText->line > 0)
            column = indentOf(source.content, line) + inText->column;
        else
            column += inText->column - 1 + (scalar.style == yaml::ScalarStyle::quoted ? 1 : 0);
    }
    return source.name + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
           (source.copy.empty() ? "" : source.copy + ": ");
}

struct Renderer::Impl {
    yaml::Value values;
    std::function<yaml::Mapping()> facts;
    std::optional<yaml::Value> factsFrame; // {facts: ...}, made when first needed
    // Addresses of values inside the values member, so that member must be neither changed nor
    // replaced once secrets are marked.
    std::unordered_set<const yaml::Value*> secrets;

    // withFacts: whether the facts may be needed (they are gathered once, when first they are).
    MustacheScope scope(const Bindings* bindings, bool withFacts) {
        // Gathering waits for the first need and the result is kept for later calls. Without a
        // facts function the frame holds an empty mapping, so the name facts still exists.
        if (!factsFrame && withFacts) {
            yaml::Mapping frame;
            frame.emplace_back(yaml::Value(std::string(factsName)),
                               yaml::Value(facts ? facts() : yaml::Mapping{}));
            factsFrame = yaml::Value(std::move(frame));
        }
        // No variable may be named facts, so the frame of facts shadows nothing.
        MustacheScope out{{{&values, nullptr}}, &secrets};
        // The frames point to values, factsFrame and the caller's bindings, so a scope is only
        // good while those stand. Facts gathered earlier are included even when withFacts is
        // false.
        if (factsFrame)
            out.frames.push_back({&*factsFrame, nullptr});
        if (bindings != nullptr)
            out.frames.push_back({nullptr, bindings});
        return out;
    }

    // Marks every value beneath as well, so that looking up one member of a secret mapping finds a
    // marked address without knowing its parent.
    void markSecret(const yaml::Value& value) {
        secrets.insert(&value);
        if (value.is<yaml::Sequence>())
            for (const yaml::Value& item : value.as<yaml::Sequence>())
                markSecret(item);
        else if (value.is<yaml::Mapping>())
            for (const auto& [key, item] : value.as<yaml::Mapping>())
                markSecret(item);
    }
};

Renderer::Renderer(yaml::Mapping values, std::function<yaml::Mapping()> facts,
                   std::vector<VariablePath> sensitivePaths)
    : impl_(new Impl{yaml::Value(std::move(values)), std::move(facts), std::nullopt, {}}) {
    // Marking has to follow the move of values into impl_, since the addresses must be those of
    // the stored values. A path that leads to no value is passed over.
    for (const VariablePath& path : sensitivePaths)
        if (const yaml::Value* value = valueAt(impl_->values, path))
            impl_->markSecret(*value);
}

Renderer::~Renderer() = default;

// Renders with the variables and facts alone, and drops the answer to whether a secret was used; a
// caller that must hide secrets needs the other overload.
Result<std::string> Renderer::render(std::string_view text, TemplatePlace& place) {
    bool sensitive = false;
    return render(text, place, nullptr, sensitive);
}

Result<std::string> Renderer::render(std::string_view text, TemplatePlace& place,
                                     const Bindings* bindings, bool& sensitive) {
    // Both results are reset first, so nothing from an earlier call remains when a text without
    // tags returns early. That early return also spares gathering the facts.
    place = {};
    sensitive = false;
    // Every tag, a delimiter change included, starts with "{{".
    if (text.find("{{") == std::string_view::npos)
        return std::string(text);
    return renderMustache(text, impl_->scope(bindings, true), inputMaxBytes, place, &sensitive);
}

const yaml::Value* Renderer::lookup(std::string_view name, const Bindings* bindings,
                                    bool& sensitive) {
    // Only the part before the first dot counts: facts.x needs the facts, while x.facts or a plain
    // ports does not cause them to be gathered.
    bool facts = name.substr(0, name.find('.')) == factsName;
    return resolveName(name, impl_->scope(bindings, facts), &sensitive);
}

// Marks run downwards only, so a mapping db with a marked password is not marked itself; the
// search through its members finds it. It works only on values the Renderer keeps, not on copies
// of them.
bool Renderer::holdsSecret(const yaml::Value& value) {
    if (impl_->secrets.contains(&value))
        return true;
    if (value.is<yaml::Sequence>()) {
        for (const yaml::Value& item : value.as<yaml::Sequence>())
            if (holdsSecret(item))
                return true;
    } else if (value.is<yaml::Mapping>()) {
        for (const auto& [key, item] : value.as<yaml::Mapping>())
            if (holdsSecret(item))
                return true;
    }
    return false;
}

// Accepts "{{ ports }}", "{{{ports}}}" and "{{& ports}}", each giving ports. The shortest tag with
// a name, "{{x}}", has 5 characters. The result is a view into text and is lost once text changes.
std::string_view soleTag(std::string_view text) {
    if (!text.starts_with("{{") || !text.ends_with("}}") || text.size() < 5)
        return {};
    std::string_view inner = text.substr(2, text.size() - 4);
    if (inner.starts_with('{') && inner.ends_with('}') && inner.size() >= 2)
        inner = inner.substr(1, inner.size() - 2);
    else if (inner.starts_with('&'))
        inner.remove_prefix(1);
    // Two tags side by side also start and end with braces: "{{a}}{{b}}" leaves "a}}{{b" here,
    // which is refused.
    if (inner.find("{{") != std::string_view::npos || inner.find("}}") != std::string_view::npos)
        return {};
    while (!inner.empty() && (inner.front() == ' ' || inner.front() == '\t'))
        inner.remove_prefix(1);
    while (!inner.empty() && (inner.back() == ' ' || inner.back() == '\t'))
        inner.remove_suffix(1);
    if (inner.empty() || inner == ".")
        return {};
    // This also turns away section, comment and partial tags, whose leading #, ! or > is not a
    // name character.
    for (char c : inner)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return {};
    return inner;
}

void appendDocument(std::string& out, const Document& doc) {
    // The leading "---" lets documents be appended to the same out one after another.
    out += "---\nkind: ";
    yaml::appendText(out, doc.Kind, 4);
    out += "id: ";
    yaml::appendText(out, doc.ID, 4);
    out += "annotations:\n    pwd: ";
    yaml::appendText(out, doc.Annotations.Pwd, 8);
    // An absent list writes no key, while an empty one is written as [], so the two stay distinct
    // in the output.
    if (doc.Annotations.Triggers) {
        out += "    triggers:";
        appendList(out, *doc.Annotations.Triggers);
    }
    if (doc.Annotations.Blocks) {
        out += "    blocks:";
        appendList(out, *doc.Annotations.Blocks);
    }
    if (doc.Raw)
        yaml::appendEntries(out, *doc.Raw, 0);
}

bool renderDocument(Document& doc, const DocumentSource& source, Renderer& renderer,
                    const TemplateFiles& files, std::vector<std::string>& problems,
                    Rendering* rendering) {
    // Stands in when the caller passes no Rendering; the sensitive fields found are then dropped
    // with it.
    Rendering none;
    Rendering& used = rendering != nullptr ? *rendering : none;
    DocumentRenderer texts(renderer, source, problems, used);
    // The texts come first because the check below needs the final kind, and expandTemplate() the
    // final path.
    texts.document(doc);
    bool changed = texts.changed;
    if (doc.Kind == "file" && rawEntry(doc, "template") != nullptr) {
        expandTemplate(doc, source, renderer, files, problems, used);
        changed = true;
    }
    return changed;
}

Result<std::string> readBeneath(const std::string& dir, const std::string& path) {
    if (path.empty() || path.front() == '/')
        return Error{path + " must be relative to the project directory"};
    // Whole components are compared, so "a/../b" is refused and "a..b" is not. After the last
    // component start becomes one more than the size, which ends the loop.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (path.compare(start, end - start, "..") == 0)
            return Error{path + " must not have a \"..\" component"};
        start = end + 1;
    }
    Fd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return systemError("open", dir, errno);
    // O_NONBLOCK keeps the open from waiting for a writer when path names a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    Fd fd = openBeneath(root.get(), path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!fd.valid()) {
        // The loop above sees only the path's text; this error covers a path that leaves dir while
        // being resolved, as through a symbolic link.
        if (errno == EXDEV)
            return Error{path + " leads outside the project directory " + dir};
        return Error{path + ": " + errnoText(errno), errno};
    }
    return readOpenedInput(fd.get(), path);
}

} // namespace morl::client
