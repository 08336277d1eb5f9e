/*
 * Turns libyaml's event stream into one flat node tree per document. Parser::next() skips to a
 * document start, and readDocument() then feeds each event to a handler that appends nodes and
 * texts to the shared tree, with the open stack telling where a new node is linked. When an
 * anchored value is complete, it is copied into a tree of its own; alias nodes hold only the
 * number of that copy, which Parser::resolve() turns into a node. The document tree is cleared for
 * each document, while the anchored copies stay until the parser is destroyed.
 */
#include "yaml/parser.h"

#include <yaml.h>

#include <new>
#include <unordered_map>

namespace morl::yaml {
namespace {

constexpr std::string_view coreTagPrefix = "tag:yaml.org,2002:";

// libyaml gives a null pointer for an absent tag or anchor; it becomes an empty view, which
// callers test for.
std::string_view chars(const yaml_char_t* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Frees a libyaml event on every path out of a scope.
struct Event {
    // Zeroed, so that deleting the event is harmless even when parsing never filled it.
    yaml_event_t e{};
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { yaml_event_delete(&e); }
};

} // namespace

// For example, "tag:yaml.org,2002:int" becomes "!!int", while "!local" comes back unchanged.
std::string shortTag(std::string_view tag) {
    if (tag.starts_with(coreTagPrefix)) {
        return "!!" + std::string(tag.substr(coreTagPrefix.size()));
    }
    return std::string(tag);
}

struct Parser::Impl {
    yaml_parser_t parser{};
    bool ended = false;
    // Every anchored value ever defined, kept for the parser's life: a tree may hold aliases
    // to an anchor that a later document redefines.
    std::vector<std::unique_ptr<Tree>> anchored;
    std::unordered_map<std::string, std::size_t> anchors; // name -> index in anchored

    // One collection being read.
    struct Open {
        std::int32_t index;
        std::int32_t lastChild = -1;
        // Size of tree.chars before the collection's own tag was added, so a copy starting here
        // includes that tag.
        std::size_t charsStart;
        std::string anchorName; // empty when the collection has no anchor
    };

    Tree tree;
    std::vector<Open> open;
    std::int32_t root = -1;

    Impl(std::string_view input) {
        if (!yaml_parser_initialize(&parser)) {
            throw std::bad_alloc();
        }
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()),
                                     input.size());
    }
    ~Impl() { yaml_parser_delete(&parser); }

    Error syntaxError() const {
        if (parser.error == YAML_MEMORY_ERROR) {
            return Error{"yaml: out of memory"};
        }
        std::string problem = parser.problem ? parser.problem : "unknown error";
        // The line as the vectors of this format count it: the mark of the enclosing
        // construct when it is past the first line, else the mark of the problem; counted
        // from 1 for scanner errors but from 0 for parser errors, and left out when 0.
        std::size_t line = 0;
        if (parser.error == YAML_SCANNER_ERROR || parser.error == YAML_PARSER_ERROR) {
            line =
                parser.context_mark.line != 0 ? parser.context_mark.line : parser.problem_mark.line;
            if (line != 0 && parser.error == YAML_SCANNER_ERROR) {
                ++line;
            }
        }
        if (line == 0) {
            return Error{"yaml: " + problem};
        }
        return Error{"yaml: line " + std::to_string(line) + ": " + problem};
    }

    static Error lineError(const yaml_event_t& e, std::string_view text) {
        return Error{"yaml: line " + std::to_string(e.start_mark.line + 1) + ": " +
                     std::string(text)};
    }

    // Returns an offset, not a pointer, because the buffer may move as it grows.
    std::size_t append(std::string_view s) {
        std::size_t at = tree.chars.size();
        tree.chars.append(s);
        return at;
    }

    // Adds a node under the innermost open collection (or as the root) and returns its index.
    std::int32_t addNode(NodeKind kind, const yaml_event_t& e, const yaml_char_t* tag) {
        Node n;
        n.kind = kind;
        n.line = static_cast<std::uint32_t>(e.start_mark.line + 1);
        std::string_view t = chars(tag);
        if (!t.empty()) {
            n.tag = append(t);
            n.tagSize = t.size();
        }
        auto index = static_cast<std::int32_t>(tree.nodes.size());
        tree.nodes.push_back(n);
        if (open.empty()) {
            root = index;
        } else {
            Open& parent = open.back();
            // The first child is linked from its parent, each later one from the sibling before
            // it; lastChild saves walking the chain. size counts keys and values separately, so a
            // mapping of two entries ends with 4.
            if (parent.lastChild < 0) {
                tree.nodes[static_cast<std::size_t>(parent.index)].firstChild = index;
            } else {
                tree.nodes[static_cast<std::size_t>(parent.lastChild)].next = index;
            }
            parent.lastChild = index;
            ++tree.nodes[static_cast<std::size_t>(parent.index)].size;
        }
        return index;
    }

    // Copies the finished value at nodes [first, end) with its texts from charsStart on into
    // its own tree and makes the anchor name refer to it.
    void defineAnchor(const std::string& name, std::int32_t first, std::size_t charsStart) {
        // Must run as soon as the value is complete: its nodes and texts are then the tail of the
        // tree, so copying to the end takes nothing else. Offsets are rebased to the copy: with
        // first 3 and charsStart 10, a firstChild of 4 becomes 1 and a scalar text at 12 moves to
        // 2.
        auto copy = std::make_unique<Tree>();
        copy->chars.assign(tree.chars, charsStart);
        copy->nodes.assign(tree.nodes.begin() + first, tree.nodes.end());
        for (Node& n : copy->nodes) {
            if (n.firstChild >= 0) {
                n.firstChild -= first;
            }
            if (n.next >= 0) {
                n.next -= first;
            }
            // An alias's text is an index into anchored, not a character offset, so it must not be
            // shifted.
            if (n.kind != NodeKind::Alias) {
                n.text -= charsStart;
            }
            if (n.tagSize > 0) {
                n.tag -= charsStart;
            }
        }
        copy->nodes.front().next = -1;
        anchored.push_back(std::move(copy));
        anchors.insert_or_assign(name, anchored.size() - 1);
    }

    MaybeError onScalar(const yaml_event_t& e) {
        // Taken before addNode(), which appends the tag; otherwise an anchored copy would lose it.
        std::size_t charsStart = tree.chars.size();
        std::int32_t index = addNode(NodeKind::Scalar, e, e.data.scalar.tag);
        Node& n = tree.nodes[static_cast<std::size_t>(index)];
        // The reference n stays valid here because append() grows only the characters, never the
        // nodes.
        n.text = append({reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length});
        n.textSize = e.data.scalar.length;
        switch (e.data.scalar.style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            n.style = ScalarStyle::Quoted;
            break;
        case YAML_LITERAL_SCALAR_STYLE:
        case YAML_FOLDED_SCALAR_STYLE:
            n.style = ScalarStyle::Block;
            break;
        default:
            n.style = ScalarStyle::Plain;
            break;
        }
        if (e.data.scalar.anchor) {
            defineAnchor(std::string(chars(e.data.scalar.anchor)), index, charsStart);
        }
        return std::nullopt;
    }

    MaybeError onCollectionStart(const yaml_event_t& e, NodeKind kind) {
        // Counts the collections already open: with 1000 open, one more is refused, while a scalar
        // at that depth still passes.
        if (open.size() >= maxDepth) {
            return lineError(e, "exceeded max depth of " + std::to_string(maxDepth));
        }
        std::size_t charsStart = tree.chars.size();
        const yaml_char_t* tag =
            kind == NodeKind::Sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag;
        const yaml_char_t* anchor =
            kind == NodeKind::Sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        std::int32_t index = addNode(kind, e, tag);
        open.push_back(Open{index, -1, charsStart, std::string(chars(anchor))});
        return std::nullopt;
    }

    void onCollectionEnd() {
        // The anchor is defined only now, when all children are present. Inner collections end
        // first, so their anchors are defined before those of the collections around them.
        Open done = std::move(open.back());
        open.pop_back();
        if (!done.anchorName.empty()) {
            defineAnchor(done.anchorName, done.index, done.charsStart);
        }
    }

    MaybeError onAlias(const yaml_event_t& e) {
        std::string_view name = chars(e.data.alias.anchor);
        // Checked before the lookup, so that an alias inside a collection that redefines its
        // anchor is refused instead of silently taking the earlier value.
        for (const Open& o : open) {
            if (o.anchorName == name) {
                return Error{"yaml: anchor '" + std::string(name) + "' value contains itself"};
            }
        }
        auto found = anchors.find(std::string(name));
        if (found == anchors.end()) {
            return Error{"yaml: unknown anchor '" + std::string(name) + "' referenced"};
        }
        std::int32_t index = addNode(NodeKind::Alias, e, nullptr);
        tree.nodes[static_cast<std::size_t>(index)].text = found->second;
        return std::nullopt;
    }

    // Reads the events of one document after its start event, up to its end event.
    MaybeError readDocument() {
        // Invalidates what the previous next() returned. anchored and anchors are deliberately not
        // cleared, since later documents may refer to them.
        tree.nodes.clear();
        tree.chars.clear();
        open.clear();
        root = -1;
        for (;;) {
            // Lives for one iteration, so handlers must copy whatever text they keep.
            Event ev;
            if (!yaml_parser_parse(&parser, &ev.e)) {
                return syntaxError();
            }
            const yaml_event_t& e = ev.e;
            MaybeError err;
            switch (e.type) {
            case YAML_SCALAR_EVENT:
                err = onScalar(e);
                break;
            case YAML_SEQUENCE_START_EVENT:
                err = onCollectionStart(e, NodeKind::Sequence);
                break;
            case YAML_MAPPING_START_EVENT:
                err = onCollectionStart(e, NodeKind::Mapping);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                // libyaml reports balanced starts and ends, so open is not empty here.
                onCollectionEnd();
                break;
            case YAML_ALIAS_EVENT:
                err = onAlias(e);
                break;
            case YAML_DOCUMENT_END_EVENT:
                return std::nullopt;
            default:
                break;
            }
            if (err) {
                return err;
            }
        }
    }

    Result<const Tree*> next() {
        while (!ended) {
            Event ev;
            if (!yaml_parser_parse(&parser, &ev.e)) {
                ended = true; // no read after an error; keep it from touching the parser again
                return syntaxError();
            }
            switch (ev.e.type) {
            case YAML_DOCUMENT_START_EVENT: {
                if (MaybeError err = readDocument()) {
                    // An error inside a document ends the whole stream: later calls return
                    // nullptr, not the error again.
                    ended = true;
                    return *err;
                }
                return &tree;
            }
            case YAML_STREAM_END_EVENT:
            case YAML_NO_EVENT:
                ended = true;
                break;
            default:
                break; // the stream start
            }
        }
        return static_cast<const Tree*>(nullptr);
    }
};

Parser::Parser(std::string_view input) : impl_(std::make_unique<Impl>(input)) {}
// Defined here because destroying impl_ needs the complete Impl type.
Parser::~Parser() = default;

Result<const Tree*> Parser::next() {
    return impl_->next();
}

NodeRef Parser::resolve(NodeRef ref) const {
    // ref must name a node, as an index of -1 cannot be looked up. Index 0 is the root of the
    // anchored copy. Only scalars and collections are anchored, so one step is enough; aliases
    // deeper inside the copy are left for the caller to resolve.
    while (ref.node().kind == NodeKind::Alias) {
        ref = NodeRef{impl_->anchored[ref.node().text].get(), 0};
    }
    return ref;
}

} // namespace morl::yaml
