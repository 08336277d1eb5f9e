#include <cstdio>
#include <forward_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "document.h"
#include "yaml/emitter.h"
#include "yaml/parser.h"
#include "yaml/scalar.h"

// Fills Documents from the node trees of the YAML parser. Wrong-shaped values and duplicate
// keys are collected over the whole document and reported together; anything else that stops
// the read (a tag its value does not fit, runaway aliasing) ends it at once.
namespace morl {
namespace {

using yaml::Node;
using yaml::NodeKind;
using yaml::NodeRef;
using yaml::ScalarStyle;
using yaml::Value;

constexpr std::string_view coreTag = "tag:yaml.org,2002:";

bool isNullWord(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The YAML tag a value shows in error texts.
const char* typeTag(const Value& v) {
    static constexpr const char* tags[] = {"!!null",      "!!bool", "!!int", "!!int", "!!float",
                                           "!!timestamp", "!!str",  "!!seq", "!!map"};
    return tags[v.v.index()];
}

// A key as a double-quoted text with Go-style escapes, as error texts show keys.
std::string quoteKey(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\a':
            out += "\\a";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\v':
            out += "\\v";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Remembers the keys of one mapping with the line of their first appearance. A key is a text
// or, for a typed key, its written form: a text is never written like a value of another type,
// so the two kinds are kept apart and each compared by its own text. Keys are views that must
// outlive the set (texts of the tree, or written forms kept here).
class KeySet {
public:
    // The line where the key was first seen, or 0 when it is new (and now remembered).
    std::uint32_t insertText(std::string_view key, std::uint32_t line) {
        return insert(false, key, line);
    }
    std::uint32_t insertTyped(std::string written, std::uint32_t line) {
        return insert(true, owned_.emplace_front(std::move(written)), line);
    }

private:
    struct Entry {
        bool typed;
        std::string_view key;
        std::uint32_t line;
    };
    // Most mappings are small: a linear scan, with a hash index only for large ones.
    static constexpr std::size_t indexFrom = 16;

    std::vector<Entry> entries_;
    std::unordered_map<std::string_view, std::uint32_t> index_[2];
    std::forward_list<std::string> owned_; // no allocation until used

    std::uint32_t insert(bool typed, std::string_view key, std::uint32_t line) {
        if (entries_.size() < indexFrom) {
            for (const Entry& e : entries_) {
                if (e.typed == typed && e.key == key) {
                    return e.line;
                }
            }
            entries_.push_back(Entry{typed, key, line});
            if (entries_.size() == indexFrom) {
                for (const Entry& e : entries_) {
                    index_[e.typed].try_emplace(e.key, e.line);
                }
            }
            return 0;
        }
        auto [it, added] = index_[typed].try_emplace(key, line);
        return added ? 0 : it->second;
    }
};

class Filler {
public:
    Filler(const yaml::Parser& parser, const yaml::Tree& tree)
        : parser_(parser), tree_(tree), maxExpanded_(1'000'000 + 10 * tree.nodes.size()) {}

    Result<std::optional<Document>> document() {
        Document doc;
        NodeRef root = parser_.resolve(NodeRef{&tree_, 0});
        const Node& n = root.node();
        if (n.kind == NodeKind::Scalar && isNull(root)) {
            return std::optional<Document>(std::move(doc));
        }
        if (n.kind != NodeKind::Mapping) {
            wrongShape(root, root, "Document");
        } else {
            fillDocument(root, doc);
        }
        if (fatal_) {
            return *fatal_;
        }
        if (!problems_.empty()) {
            return Error{"yaml: unmarshal errors:" + problems_};
        }
        return std::optional<Document>(std::move(doc));
    }

private:
    const yaml::Parser& parser_;
    const yaml::Tree& tree_;
    std::string problems_;
    std::optional<Error> fatal_;
    std::size_t expanded_ = 0;
    std::size_t depth_ = 1; // the root mapping
    std::size_t maxExpanded_;

    static bool hasTag(NodeRef r) { return r.node().tagSize > 0; }

    // A scalar that stands for null: a plain null word without a tag, or anything tagged null.
    static bool isNull(NodeRef r) {
        if (hasTag(r)) {
            return r.tag() == "tag:yaml.org,2002:null";
        }
        return r.node().style == ScalarStyle::Plain && isNullWord(r.text());
    }

    void problem(std::uint32_t line, std::string_view text) {
        problems_ += "\n  line ";
        problems_ += std::to_string(line);
        problems_ += ": ";
        problems_ += text;
    }

    // "cannot unmarshal" for a value of the wrong shape for its place. The value is r, which
    // stands at ref (an alias or r itself); the line is where it stands.
    void wrongShape(NodeRef ref, NodeRef r, std::string_view into) {
        const Node& n = r.node();
        std::string what = "cannot unmarshal ";
        if (n.kind == NodeKind::Sequence) {
            what += "!!seq";
        } else if (n.kind == NodeKind::Mapping) {
            what += "!!map";
        } else {
            what += scalarTag(r);
            what += " `";
            what += r.text();
            what += '`';
        }
        what += " into ";
        what += into;
        problem(ref.node().line, what);
    }

    std::string scalarTag(NodeRef r) {
        std::string_view tag = r.tag();
        if (!tag.empty() && tag != "!") {
            return yaml::shortTag(tag);
        }
        if (tag.empty() && r.node().style == ScalarStyle::Plain) {
            return typeTag(yaml::resolvePlain(r.text()));
        }
        return "!!str";
    }

    void duplicateKey(std::uint32_t line, std::string_view key, std::uint32_t firstLine) {
        problem(line, "mapping key " + quoteKey(key) + " already defined at line " +
                          std::to_string(firstLine));
    }

    // The text of a key of the document or of "annotations": any scalar as written, null as
    // the empty text. Nullopt (and a problem noted) for a collection.
    std::optional<std::string_view> nameKey(NodeRef at, NodeRef key) {
        if (key.node().kind != NodeKind::Scalar) {
            wrongShape(at, key, "string");
            return std::nullopt;
        }
        return isNull(key) ? std::string_view() : key.text();
    }

    void fillDocument(NodeRef map, Document& doc) {
        KeySet keys;
        for (NodeRef k = map.firstChild(); k; k = k.next().next()) {
            NodeRef key = parser_.resolve(k);
            NodeRef val = k.next();
            std::optional<std::string_view> name = nameKey(k, key);
            if (!name) {
                continue;
            }
            if (std::uint32_t first = keys.insertText(*name, k.node().line)) {
                duplicateKey(k.node().line, *name, first);
            }
            if (*name == "kind") {
                textField(val, doc.Kind);
            } else if (*name == "id") {
                textField(val, doc.ID);
            } else if (*name == "annotations") {
                fillAnnotations(val, doc.Annotations);
            } else {
                if (!doc.Raw) {
                    doc.Raw.emplace();
                }
                Value v = value(val);
                doc.Raw->emplace_back(Value(std::string(*name)), std::move(v));
            }
            if (fatal_) {
                return;
            }
        }
    }

    void textField(NodeRef ref, std::string& out) {
        NodeRef r = parser_.resolve(ref);
        if (r.node().kind != NodeKind::Scalar) {
            wrongShape(ref, r, "string");
        } else if (isNull(r)) {
            out.clear();
        } else {
            out.assign(r.text());
        }
    }

    void listField(NodeRef ref, std::optional<std::vector<std::string>>& out) {
        NodeRef r = parser_.resolve(ref);
        const Node& n = r.node();
        if (n.kind == NodeKind::Scalar && isNull(r)) {
            out.reset();
            return;
        }
        if (n.kind != NodeKind::Sequence) {
            wrongShape(ref, r, "[]string");
            return;
        }
        out.emplace();
        out->reserve(n.size);
        for (NodeRef c = r.firstChild(); c; c = c.next()) {
            NodeRef item = parser_.resolve(c);
            if (item.node().kind != NodeKind::Scalar) {
                wrongShape(c, item, "string");
            } else if (!isNull(item)) {
                out->emplace_back(item.text());
            }
        }
    }

    void fillAnnotations(NodeRef ref, Annotations& out) {
        NodeRef r = parser_.resolve(ref);
        const Node& n = r.node();
        if (n.kind == NodeKind::Scalar && isNull(r)) {
            out = Annotations{};
            return;
        }
        if (n.kind != NodeKind::Mapping) {
            wrongShape(ref, r, "Annotations");
            return;
        }
        KeySet keys;
        for (NodeRef k = r.firstChild(); k; k = k.next().next()) {
            NodeRef key = parser_.resolve(k);
            std::optional<std::string_view> name = nameKey(k, key);
            if (!name) {
                continue;
            }
            if (std::uint32_t first = keys.insertText(*name, k.node().line)) {
                duplicateKey(k.node().line, *name, first);
            }
            if (*name == "pwd") {
                textField(k.next(), out.Pwd);
            } else if (*name == "triggers") {
                listField(k.next(), out.Triggers);
            } else if (*name == "blocks") {
                listField(k.next(), out.Blocks);
            } // any other key is dropped unread
        }
    }

    // A scalar of the inline rest, typed by its tag, or by its text when it is plain and
    // untagged.
    Value scalar(NodeRef r) {
        std::string_view tag = r.tag();
        std::string_view text = r.text();
        if (tag.empty()) {
            if (r.node().style == ScalarStyle::Plain) {
                return yaml::resolvePlain(text);
            }
            return std::string(text);
        }
        if (!tag.starts_with(coreTag)) {
            return std::string(text); // "!" and application tags: the text as it is
        }
        std::string_view type = tag.substr(coreTag.size());
        if (type != "null" && type != "bool" && type != "int" && type != "float" &&
            type != "timestamp") {
            return std::string(text);
        }
        Value v = yaml::resolvePlain(text);
        bool fits = (type == "null" && v.is<yaml::Null>()) || (type == "bool" && v.is<bool>()) ||
                    (type == "timestamp" && v.is<yaml::Timestamp>()) ||
                    ((type == "int" || type == "float") &&
                     (v.is<std::int64_t>() || v.is<std::uint64_t>())) ||
                    (type == "float" && v.is<double>());
        if (!fits) {
            fatal_ = Error{"yaml: line " + std::to_string(r.node().line) + ": cannot decode " +
                           typeTag(v) + " `" + std::string(text) + "` as a !!" + std::string(type)};
            return {};
        }
        if (type == "float" && v.is<std::int64_t>()) {
            return static_cast<double>(v.as<std::int64_t>());
        }
        if (type == "float" && v.is<std::uint64_t>()) {
            return static_cast<double>(v.as<std::uint64_t>());
        }
        return v;
    }

    // A value of the inline rest, read in full with aliases expanded.
    Value value(NodeRef ref) {
        if (fatal_) {
            return {};
        }
        NodeRef r = ref;
        if (ref.node().kind == NodeKind::Alias) {
            r = parser_.resolve(ref);
            expanded_ += r.tree->nodes.size();
            if (expanded_ > maxExpanded_) {
                fatal_ = Error{"yaml: document contains excessive aliasing"};
                return {};
            }
        }
        const Node& n = r.node();
        if (n.kind == NodeKind::Scalar) {
            return scalar(r);
        }
        // Aliases can nest values deeper than any one document does.
        if (depth_ == yaml::maxDepth) {
            fatal_ = Error{"yaml: line " + std::to_string(ref.node().line) +
                           ": exceeded max depth of " + std::to_string(yaml::maxDepth)};
            return {};
        }
        ++depth_;
        Value v;
        if (n.kind == NodeKind::Sequence) {
            yaml::Sequence seq;
            seq.reserve(n.size);
            for (NodeRef c = r.firstChild(); c; c = c.next()) {
                seq.push_back(value(c));
            }
            v = std::move(seq);
        } else {
            v = mapping(r);
        }
        --depth_;
        return v;
    }

    Value mapping(NodeRef r) {
        yaml::Mapping map;
        map.reserve(r.node().size / 2);
        KeySet keys;
        for (NodeRef k = r.firstChild(); k; k = k.next().next()) {
            Value key = value(k);
            if (fatal_) {
                return {};
            }
            NodeRef keyNode = parser_.resolve(k);
            if (keyNode.node().kind == NodeKind::Scalar) {
                std::uint32_t line = k.node().line;
                std::uint32_t first = key.is<std::string>()
                                          ? keys.insertText(keyNode.text(), line)
                                          : keys.insertTyped(yaml::writtenScalar(key), line);
                if (first) {
                    duplicateKey(line, keyNode.text(), first);
                }
            }
            Value val = value(k.next());
            map.emplace_back(std::move(key), std::move(val));
        }
        return map;
    }
};

} // namespace

struct DocumentReader::Impl {
    yaml::Parser parser;
    explicit Impl(std::string_view input) : parser(input) {}
};

DocumentReader::DocumentReader(std::string_view input) : impl_(std::make_unique<Impl>(input)) {}
DocumentReader::~DocumentReader() = default;

Result<std::optional<Document>> DocumentReader::read() {
    Result<const yaml::Tree*> tree = impl_->parser.next();
    if (!tree) {
        return tree.error();
    }
    if (!tree.value()) {
        return std::optional<Document>();
    }
    return Filler(impl_->parser, *tree.value()).document();
}

} // namespace morl
