#include <cstdio>
#include <forward_list>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "documents/document.h"
#include "documents/yaml/emitter.h"
#include "documents/yaml/parser.h"
#include "documents/yaml/scalar.h"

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

// Where a key of a mapping belongs when keys are compared: texts by their text, typed scalars
// and collections by their written form. A text is never written like a value of another
// type, and a scalar never like a collection, so keys of different sorts never meet.
enum class KeySort : std::uint8_t { text, typed, collection };

struct KeyEntry {
    KeySort sort;
    std::uint32_t line;
    std::string_view key;
};

// Remembers the keys of one mapping with the line of their first appearance. The entries of
// every mapping being filled share one stack, the innermost mapping's last, so that no mapping
// allocates for its keys; a hash index is made only for large mappings. Keys are views that
// must outlive the set (texts of the tree, or written forms kept here).
class KeySet {
public:
    explicit KeySet(std::vector<KeyEntry>& stack) : stack_(stack), base_(stack.size()) {}
    ~KeySet() { stack_.resize(base_); }
    KeySet(const KeySet&) = delete;
    KeySet& operator=(const KeySet&) = delete;

    // The line where the key was first seen, or 0 when it is new (and now remembered).
    std::uint32_t insertText(std::string_view key, std::uint32_t line) {
        return insert(KeySort::text, key, line);
    }
    std::uint32_t insertWritten(KeySort sort, std::string_view written, std::uint32_t line) {
        return insert(sort, written, line);
    }
    // Keeps a written form for as long as the set lives.
    std::string_view keep(std::string written) { return owned_.emplace_front(std::move(written)); }

private:
    static constexpr std::size_t indexFrom = 16;

    struct Hash {
        std::size_t operator()(const std::pair<KeySort, std::string_view>& k) const {
            return std::hash<std::string_view>()(k.second) ^ static_cast<std::size_t>(k.first);
        }
    };

    std::vector<KeyEntry>& stack_;
    std::size_t base_;
    std::unique_ptr<std::unordered_map<std::pair<KeySort, std::string_view>, std::uint32_t, Hash>>
        index_;
    std::forward_list<std::string> owned_; // no allocation until used

    std::uint32_t insert(KeySort sort, std::string_view key, std::uint32_t line) {
        if (!index_) {
            for (std::size_t i = base_; i < stack_.size(); ++i) {
                const KeyEntry& e = stack_[i];
                if (e.key.size() == key.size() && (key.empty() || e.key[0] == key[0]) &&
                    e.sort == sort && e.key == key) {
                    return e.line;
                }
            }
            stack_.push_back(KeyEntry{sort, line, key});
            if (stack_.size() - base_ == indexFrom) {
                index_ = std::make_unique<decltype(index_)::element_type>();
                for (std::size_t i = base_; i < stack_.size(); ++i)
                    index_->try_emplace({stack_[i].sort, stack_[i].key}, stack_[i].line);
            }
            return 0;
        }
        auto [it, added] = index_->try_emplace({sort, key}, line);
        return added ? 0 : it->second;
    }
};

class Filler {
public:
    Filler(yaml::Parser& parser, const yaml::Tree& tree, std::vector<KeyEntry>& keys)
        : parser_(parser), tree_(tree), keys_(keys) {}

    Result<std::optional<Document>> document() {
        Document doc;
        NodeRef at{&tree_, 0};
        NodeRef root = follow(at);
        Expanding expanding(*this, at);
        if (!fatal_) {
            const Node& n = root.node();
            if (n.kind == NodeKind::scalar && isNull(root))
                return std::optional<Document>(std::move(doc));
            if (n.kind != NodeKind::mapping) {
                wrongShape(root, root, "Document");
            } else {
                fillDocument(root, doc);
            }
        }
        if (fatal_)
            return *fatal_;
        if (!problems_.empty())
            return Error{"yaml: unmarshal errors:" + problems_};
        return std::optional<Document>(std::move(doc));
    }

private:
    yaml::Parser& parser_;
    const yaml::Tree& tree_;
    std::vector<KeyEntry>& keys_;
    std::string problems_;
    std::optional<Error> fatal_;
    std::size_t depth_ = 1;      // the root mapping
    std::size_t aliasDepth_ = 0; // aliases followed to reach what is being filled

    // Marks the filling of a value reached through an alias (when ref is one), for as long as
    // it lasts.
    class Expanding {
    public:
        Expanding(Filler& filler, NodeRef ref)
            : filler_(filler), alias_(ref.node().kind == NodeKind::alias) {
            filler_.aliasDepth_ += alias_;
        }
        ~Expanding() { filler_.aliasDepth_ -= alias_; }
        Expanding(const Expanding&) = delete;
        Expanding& operator=(const Expanding&) = delete;

    private:
        Filler& filler_;
        bool alias_;
    };

    // Counts bytes that expanding aliases produces; past the reader's bound the read fails.
    void spend(std::size_t bytes) {
        if (!fatal_ && !parser_.spend(bytes))
            fatal_ = Error{"yaml: document contains excessive aliasing"};
    }

    // The node that ref stands for. An alias followed from outside any alias counts the
    // bytes of its whole expansion at once, aliases inside it included, so that nothing
    // inside it is counted again and a runaway expansion stops before any of it is made.
    NodeRef follow(NodeRef ref) {
        if (ref.node().kind != NodeKind::alias)
            return ref;
        if (aliasDepth_ == 0)
            spend(parser_.expandedBytes(ref));
        return parser_.resolve(ref);
    }

    static bool hasTag(NodeRef r) { return r.node().tag != 0; }

    // A scalar that stands for null: a plain null word without a tag, or anything tagged null.
    static bool isNull(NodeRef r) {
        if (hasTag(r))
            return r.tag() == "tag:yaml.org,2002:null";
        return r.node().style == ScalarStyle::plain && isNullWord(r.text());
    }

    // Notes a problem. Problems found inside an aliased value repeat at every alias to it,
    // so there their texts count against the bound like the values themselves; so do those
    // that show a written collection (counted).
    void problem(std::uint32_t line, std::string_view text, bool counted = false) {
        if (counted || aliasDepth_ > 0) {
            spend(text.size() + 32);
            if (fatal_)
                return;
        }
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
        if (n.kind == NodeKind::sequence) {
            what += "!!seq";
        } else if (n.kind == NodeKind::mapping) {
            what += "!!map";
        } else {
            // A tag directive can make a short tag long: shown tags count.
            if (hasTag(r))
                spend(r.tag().size());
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
        if (!tag.empty() && tag != "!")
            return yaml::shortTag(tag);
        if (tag.empty() && r.node().style == ScalarStyle::plain)
            return typeTag(yaml::resolvePlain(r.text()));
        return "!!str";
    }

    void duplicateKey(std::uint32_t line, std::string_view key, std::uint32_t firstLine,
                      bool counted = false) {
        problem(line,
                "mapping key " + quoteKey(key) + " already defined at line " +
                    std::to_string(firstLine),
                counted);
    }

    // The text of a key of the document or of "annotations": any scalar as written, null as
    // the empty text. Nullopt (and a problem noted) for a collection.
    std::optional<std::string_view> nameKey(NodeRef at, NodeRef key) {
        if (key.node().kind != NodeKind::scalar) {
            wrongShape(at, key, "string");
            return std::nullopt;
        }
        return isNull(key) ? std::string_view() : key.text();
    }

    // The name of the key at k, noting a problem when it is a collection or a duplicate.
    std::optional<std::string_view> fieldKey(NodeRef k, KeySet& keys) {
        NodeRef key = follow(k);
        Expanding expanding(*this, k);
        if (fatal_)
            return std::nullopt;
        std::optional<std::string_view> name = nameKey(k, key);
        if (name) {
            if (std::uint32_t first = keys.insertText(*name, k.node().line))
                duplicateKey(k.node().line, *name, first);
        }
        return name;
    }

    void fillDocument(NodeRef map, Document& doc) {
        KeySet keys(keys_);
        for (NodeRef k = map.firstChild(); k; k = k.next().next()) {
            std::optional<std::string_view> name = fieldKey(k, keys);
            if (fatal_)
                return;
            if (!name)
                continue;
            NodeRef val = k.next();
            if (*name == "kind") {
                textField(val, doc.Kind);
            } else if (*name == "id") {
                textField(val, doc.ID);
            } else if (*name == "annotations") {
                fillAnnotations(val, doc.Annotations);
            } else {
                if (!doc.Raw) {
                    doc.Raw.emplace();
                    doc.Raw->reserve(map.node().size / 2);
                }
                auto& entry = doc.Raw->emplace_back(std::piecewise_construct,
                                                    std::forward_as_tuple(std::string(*name)),
                                                    std::forward_as_tuple());
                value(val, entry.second);
            }
            if (fatal_)
                return;
        }
    }

    void textField(NodeRef ref, std::string& out) {
        NodeRef r = follow(ref);
        Expanding expanding(*this, ref);
        if (fatal_)
            return;
        if (r.node().kind != NodeKind::scalar) {
            wrongShape(ref, r, "string");
        } else if (isNull(r)) {
            out.clear();
        } else {
            out.assign(r.text());
        }
    }

    void listField(NodeRef ref, std::optional<std::vector<std::string>>& out) {
        NodeRef r = follow(ref);
        Expanding expanding(*this, ref);
        if (fatal_)
            return;
        const Node& n = r.node();
        if (n.kind == NodeKind::scalar && isNull(r)) {
            out.reset();
            return;
        }
        if (n.kind != NodeKind::sequence) {
            wrongShape(ref, r, "[]string");
            return;
        }
        out.emplace();
        out->reserve(n.size);
        for (NodeRef c = r.firstChild(); c; c = c.next()) {
            NodeRef item = follow(c);
            Expanding expandingItem(*this, c);
            if (fatal_)
                return;
            if (item.node().kind != NodeKind::scalar) {
                wrongShape(c, item, "string");
            } else if (!isNull(item)) {
                out->emplace_back(item.text());
            }
        }
    }

    void fillAnnotations(NodeRef ref, Annotations& out) {
        NodeRef r = follow(ref);
        Expanding expanding(*this, ref);
        if (fatal_)
            return;
        const Node& n = r.node();
        if (n.kind == NodeKind::scalar && isNull(r)) {
            out = Annotations{};
            return;
        }
        if (n.kind != NodeKind::mapping) {
            wrongShape(ref, r, "Annotations");
            return;
        }
        KeySet keys(keys_);
        for (NodeRef k = r.firstChild(); k; k = k.next().next()) {
            std::optional<std::string_view> name = fieldKey(k, keys);
            if (fatal_)
                return;
            if (!name)
                continue;
            if (*name == "pwd") {
                textField(k.next(), out.Pwd);
            } else if (*name == "triggers") {
                listField(k.next(), out.Triggers);
            } else if (*name == "blocks") {
                listField(k.next(), out.Blocks);
            } // any other key is dropped unread
            if (fatal_)
                return;
        }
    }

    // A scalar of the inline rest, typed by its tag, or by its text when it is plain and
    // untagged.
    void scalar(NodeRef r, Value& out) {
        std::string_view text = r.text();
        if (!hasTag(r)) {
            if (r.node().style == ScalarStyle::plain) {
                yaml::resolvePlain(text, out);
            } else {
                out.v.emplace<std::string>(text);
            }
            return;
        }
        std::string_view tag = r.tag();
        if (!tag.starts_with(coreTag)) {
            out.v.emplace<std::string>(text); // "!" and application tags: the text as it is
            return;
        }
        std::string_view type = tag.substr(coreTag.size());
        if (type != "null" && type != "bool" && type != "int" && type != "float" &&
            type != "timestamp") {
            out.v.emplace<std::string>(text);
            return;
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
            return;
        }
        if (type == "float" && v.is<std::int64_t>()) {
            out = static_cast<double>(v.as<std::int64_t>());
        } else if (type == "float" && v.is<std::uint64_t>()) {
            out = static_cast<double>(v.as<std::uint64_t>());
        } else {
            out = std::move(v);
        }
    }

    // Fills out, a null value, with the value at ref, read in full with aliases expanded.
    // Values are made where they stay, in their collection, never moved there.
    void value(NodeRef ref, Value& out) {
        if (fatal_)
            return;
        NodeRef r = follow(ref);
        if (fatal_)
            return;
        Expanding expanding(*this, ref);
        const Node& n = r.node();
        if (n.kind == NodeKind::scalar) {
            scalar(r, out);
            return;
        }
        // Aliases can nest values deeper than any one document does.
        if (depth_ == yaml::maxDepth) {
            fatal_ = Error{"yaml: line " + std::to_string(ref.node().line) +
                           ": exceeded max depth of " + std::to_string(yaml::maxDepth)};
            return;
        }
        ++depth_;
        if (n.kind == NodeKind::sequence) {
            auto& seq = out.v.emplace<yaml::Sequence>();
            seq.reserve(n.size); // exactly: the items below never move
            for (NodeRef c = r.firstChild(); c && !fatal_; c = c.next())
                value(c, seq.emplace_back());
        } else {
            mapping(r, out.v.emplace<yaml::Mapping>());
        }
        --depth_;
    }

    void mapping(NodeRef r, yaml::Mapping& map) {
        map.reserve(r.node().size / 2); // exactly: the entries below never move
        KeySet keys(keys_);
        for (NodeRef k = r.firstChild(); k; k = k.next().next()) {
            auto& [key, val] = map.emplace_back();
            value(k, key);
            if (fatal_)
                return;
            noteKey(keys, k, key);
            if (fatal_)
                return;
            value(k.next(), val);
        }
    }

    // Remembers the key at k, whose value is key, and notes a problem when the mapping holds
    // it already. Keys that are not texts compare by their written form; a collection's
    // written form is made for nothing else, so it counts against the bound.
    void noteKey(KeySet& keys, NodeRef k, const Value& key) {
        Expanding expanding(*this, k);
        NodeRef keyNode = parser_.resolve(k);
        std::uint32_t line = k.node().line;
        if (keyNode.node().kind == NodeKind::scalar) {
            std::uint32_t first =
                key.is<std::string>()
                    ? keys.insertText(keyNode.text(), line)
                    : keys.insertWritten(KeySort::typed, keys.keep(yaml::writtenScalar(key)), line);
            if (first)
                duplicateKey(line, keyNode.text(), first);
            return;
        }
        std::string written = yaml::writtenScalar(key);
        spend(written.size());
        if (fatal_)
            return;
        std::string_view kept = keys.keep(std::move(written));
        if (std::uint32_t first = keys.insertWritten(KeySort::collection, kept, line))
            duplicateKey(line, kept, first, true);
    }
};

} // namespace

struct DocumentReader::Impl {
    yaml::Parser parser;
    std::vector<KeyEntry> keys; // reused by every document
    explicit Impl(std::string_view input) : parser(input) {}
};

DocumentReader::DocumentReader(std::string_view input) : impl_(std::make_unique<Impl>(input)) {}
DocumentReader::~DocumentReader() = default;

Result<std::optional<Document>> DocumentReader::read() {
    Result<const yaml::Tree*> tree = impl_->parser.next();
    if (!tree)
        return tree.error();
    if (!tree.value())
        return std::optional<Document>();
    return Filler(impl_->parser, *tree.value(), impl_->keys).document();
}

} // namespace morl
