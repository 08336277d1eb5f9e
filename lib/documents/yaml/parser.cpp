#include "documents/yaml/parser.h"

#include <yaml.h>

#include <limits>
#include <new>
#include <unordered_map>

namespace morl::yaml {
namespace {

constexpr std::string_view coreTagPrefix = "tag:yaml.org,2002:";

std::string_view chars(const yaml_char_t* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

std::size_t addSaturating(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                           : a + b;
}

// Frees a libyaml event on every path out of a scope. yaml_parser_parse clears the event
// before anything else, so it needs no initialising here.
struct Event {
    yaml_event_t e;
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { yaml_event_delete(&e); }
};

// One definition of an anchor name.
struct Anchor {
    std::int32_t node;    // its value, in the document's tree or in the store; -1 once dropped
    bool stored = false;  // the value is in the store
    bool live = true;     // the name still refers to this definition
    bool keep = false;    // needed after its document (while its document is put away)
    std::size_t expanded; // bytes of a full copy of the value
};

} // namespace

std::string shortTag(std::string_view tag) {
    if (tag.starts_with(coreTagPrefix))
        return "!!" + std::string(tag.substr(coreTagPrefix.size()));
    return std::string(tag);
}

struct Parser::Impl {
    yaml_parser_t parser{};
    bool ended = false;
    std::size_t budget;
    std::size_t spent = 0;

    TagTable tags{std::string()};
    std::unordered_map<std::string_view, std::uint32_t> tagIndex; // views into tags
    std::uint32_t lastTag = 0;

    // Every anchor definition of the parser's life: an alias refers to one by its index.
    std::vector<Anchor> anchors;
    std::unordered_map<std::string, std::uint32_t> names; // name -> its current definition
    std::size_t documentAnchors = 0; // the first definition of the current document
    // The anchored values of earlier documents that later ones can still reach, each once.
    Tree store;

    // One collection being read.
    struct Open {
        std::int32_t index;
        std::int32_t lastChild = -1;
        std::size_t expanded = 0; // bytes of a full copy of the children read so far
        std::string anchorName;   // empty when the collection has no anchor
    };

    Tree tree;
    std::vector<Open> open;

    Impl(std::string_view input) {
        if (!yaml_parser_initialize(&parser))
            throw std::bad_alloc();
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()),
                                     input.size());
        std::size_t perByte =
            input.size() > std::numeric_limits<std::size_t>::max() / expansionPerInputByte
                ? std::numeric_limits<std::size_t>::max()
                : input.size() * expansionPerInputByte;
        budget = addSaturating(perByte, expansionAllowance);
        tree.tags = &tags;
        store.tags = &tags;
    }
    ~Impl() { yaml_parser_delete(&parser); }

    bool spend(std::size_t bytes) {
        spent = addSaturating(spent, bytes);
        return spent <= budget;
    }

    Error syntaxError() const {
        if (parser.error == YAML_MEMORY_ERROR)
            return Error{"yaml: out of memory"};
        std::string problem = parser.problem ? parser.problem : "unknown error";
        // The line as the vectors of this format count it: the mark of the enclosing
        // construct when it is past the first line, else the mark of the problem; counted
        // from 1 for scanner errors but from 0 for parser errors, and left out when 0.
        std::size_t line = 0;
        if (parser.error == YAML_SCANNER_ERROR || parser.error == YAML_PARSER_ERROR) {
            line =
                parser.context_mark.line != 0 ? parser.context_mark.line : parser.problem_mark.line;
            if (line != 0 && parser.error == YAML_SCANNER_ERROR)
                ++line;
        }
        if (line == 0)
            return Error{"yaml: " + problem};
        return Error{"yaml: line " + std::to_string(line) + ": " + problem};
    }

    static Error lineError(const yaml_event_t& e, std::string_view text) {
        return Error{"yaml: line " + std::to_string(e.start_mark.line + 1) + ": " +
                     std::string(text)};
    }

    // The index of a tag in the table, added when new. Each distinct tag is held once and
    // counts against the bound, since a tag directive can make every short tag long.
    std::optional<std::uint32_t> internTag(const yaml_char_t* tag) {
        std::string_view t = chars(tag);
        if (t.empty())
            return 0;
        if (t == tags[lastTag])
            return lastTag;
        if (auto found = tagIndex.find(t); found != tagIndex.end()) {
            lastTag = found->second;
            return lastTag;
        }
        if (!spend(addSaturating(t.size(), expandedNodeBytes)))
            return std::nullopt;
        tags.emplace_back(t);
        lastTag = static_cast<std::uint32_t>(tags.size() - 1);
        tagIndex.emplace(tags.back(), lastTag);
        return lastTag;
    }

    static Error tagError() { return Error{"yaml: document contains excessive tag expansion"}; }

    // Adds a node under the innermost open collection (or as the root) and returns its index.
    std::int32_t addNode(NodeKind kind, const yaml_event_t& e, std::uint32_t tag) {
        auto index = static_cast<std::int32_t>(tree.nodes.size());
        Node& n = tree.nodes.emplace_back();
        n.kind = kind;
        n.line = static_cast<std::uint32_t>(e.start_mark.line + 1);
        n.column = static_cast<std::uint32_t>(e.start_mark.column + 1);
        n.tag = tag;
        n.end = static_cast<std::uint32_t>(index) + 1;
        if (!open.empty()) {
            Open& parent = open.back();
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

    void addExpanded(std::size_t bytes) {
        if (!open.empty())
            open.back().expanded = addSaturating(open.back().expanded, bytes);
    }

    // Makes the name refer to the finished value at node, whose full copy takes expanded
    // bytes. The value stays where it is: nothing is copied.
    void defineAnchor(std::string_view name, std::int32_t node, std::size_t expanded) {
        auto index = static_cast<std::uint32_t>(anchors.size());
        anchors.push_back(Anchor{node, false, true, false, expanded});
        auto [it, added] = names.try_emplace(std::string(name), index);
        if (!added) {
            anchors[it->second].live = false;
            it->second = index;
        }
    }

    Result<void> onScalar(const yaml_event_t& e) {
        std::optional<std::uint32_t> tag = internTag(e.data.scalar.tag);
        if (!tag)
            return tagError();
        std::int32_t index = addNode(NodeKind::scalar, e, *tag);
        Node& n = tree.nodes[static_cast<std::size_t>(index)];
        n.text = tree.chars.size();
        n.textSize = e.data.scalar.length;
        tree.chars.append(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        switch (e.data.scalar.style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            n.style = ScalarStyle::quoted;
            break;
        case YAML_LITERAL_SCALAR_STYLE:
        case YAML_FOLDED_SCALAR_STYLE:
            n.style = ScalarStyle::block;
            break;
        default:
            n.style = ScalarStyle::plain;
            break;
        }
        std::size_t expanded = addSaturating(expandedNodeBytes, e.data.scalar.length);
        addExpanded(expanded);
        if (e.data.scalar.anchor)
            defineAnchor(chars(e.data.scalar.anchor), index, expanded);
        return {};
    }

    Result<void> onCollectionStart(const yaml_event_t& e, NodeKind kind) {
        if (open.size() >= maxDepth)
            return lineError(e, "exceeded max depth of " + std::to_string(maxDepth));
        bool sequence = kind == NodeKind::sequence;
        std::optional<std::uint32_t> tag =
            internTag(sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        if (!tag)
            return tagError();
        const yaml_char_t* anchor =
            sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        std::int32_t index = addNode(kind, e, *tag);
        Open& o = open.emplace_back();
        o.index = index;
        if (anchor)
            o.anchorName = chars(anchor);
        return {};
    }

    void onCollectionEnd() {
        Open& done = open.back();
        tree.nodes[static_cast<std::size_t>(done.index)].end =
            static_cast<std::uint32_t>(tree.nodes.size());
        std::size_t expanded = addSaturating(expandedNodeBytes, done.expanded);
        if (!done.anchorName.empty())
            defineAnchor(done.anchorName, done.index, expanded);
        open.pop_back();
        addExpanded(expanded);
    }

    Result<void> onAlias(const yaml_event_t& e) {
        std::string_view name = chars(e.data.alias.anchor);
        for (const Open& o : open) {
            if (o.anchorName == name)
                return Error{"yaml: anchor '" + std::string(name) + "' value contains itself"};
        }
        auto found = names.find(std::string(name));
        if (found == names.end())
            return Error{"yaml: unknown anchor '" + std::string(name) + "' referenced"};
        std::int32_t index = addNode(NodeKind::alias, e, 0);
        tree.nodes[static_cast<std::size_t>(index)].text = found->second;
        addExpanded(anchors[found->second].expanded);
        return {};
    }

    // Before the document's tree is reused: moves the anchored values that later documents
    // can still reach (through a live anchor, or through an alias inside such a value) into
    // the store, each node once, and drops the other definitions of the document.
    void keepAnchored() {
        std::size_t first = documentAnchors;
        documentAnchors = anchors.size();
        std::vector<std::uint32_t> work;
        for (std::size_t a = first; a < anchors.size(); ++a) {
            if (anchors[a].live) {
                anchors[a].keep = true;
                work.push_back(static_cast<std::uint32_t>(a));
            }
        }
        std::vector<std::int32_t> moved;
        if (!work.empty()) {
            // Whole subtrees are marked, so a marked node's subtree is marked already.
            std::vector<bool> marked(tree.nodes.size());
            while (!work.empty()) {
                auto root = static_cast<std::size_t>(anchors[work.back()].node);
                work.pop_back();
                for (std::size_t i = root; i < tree.nodes[root].end; ++i) {
                    const Node& n = tree.nodes[i];
                    if (marked[i]) {
                        i = n.end - 1;
                        continue;
                    }
                    marked[i] = true;
                    if (n.kind == NodeKind::alias) {
                        Anchor& target = anchors[n.text];
                        if (!target.stored && !target.keep) {
                            target.keep = true;
                            work.push_back(static_cast<std::uint32_t>(n.text));
                        }
                    }
                }
            }
            moved.assign(tree.nodes.size(), -1);
            for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
                if (!marked[i])
                    continue;
                moved[i] = static_cast<std::int32_t>(store.nodes.size());
                Node& n = store.nodes.emplace_back(tree.nodes[i]);
                if (n.kind == NodeKind::scalar) {
                    n.text = store.chars.size();
                    store.chars.append(tree.text(tree.nodes[i]));
                }
            }
            for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
                if (moved[i] < 0)
                    continue;
                Node& n = store.nodes[static_cast<std::size_t>(moved[i])];
                if (n.firstChild >= 0)
                    n.firstChild = moved[static_cast<std::size_t>(n.firstChild)];
                if (n.next >= 0)
                    n.next = moved[static_cast<std::size_t>(n.next)];
                n.end =
                    static_cast<std::uint32_t>(moved[i]) + (n.end - static_cast<std::uint32_t>(i));
            }
        }
        for (std::size_t a = first; a < anchors.size(); ++a) {
            Anchor& anchor = anchors[a];
            if (anchor.keep) {
                anchor.node = moved[static_cast<std::size_t>(anchor.node)];
                anchor.stored = true;
                anchor.keep = false;
            } else {
                anchor.node = -1;
                anchor.live = false;
            }
        }
    }

    // Reads the events of one document after its start event, up to its end event.
    Result<void> readDocument() {
        if (documentAnchors < anchors.size())
            keepAnchored();
        tree.nodes.clear();
        tree.chars.clear();
        open.clear();
        for (;;) {
            Event ev;
            if (!yaml_parser_parse(&parser, &ev.e))
                return syntaxError();
            const yaml_event_t& e = ev.e;
            Result<void> read;
            switch (e.type) {
            case YAML_SCALAR_EVENT:
                read = onScalar(e);
                break;
            case YAML_SEQUENCE_START_EVENT:
                read = onCollectionStart(e, NodeKind::sequence);
                break;
            case YAML_MAPPING_START_EVENT:
                read = onCollectionStart(e, NodeKind::mapping);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                onCollectionEnd();
                break;
            case YAML_ALIAS_EVENT:
                read = onAlias(e);
                break;
            case YAML_DOCUMENT_END_EVENT:
                return {};
            default:
                break;
            }
            if (!read)
                return read;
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
                if (Result<void> read = readDocument(); !read) {
                    ended = true;
                    return read.error();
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
Parser::~Parser() = default;

Result<const Tree*> Parser::next() {
    return impl_->next();
}

NodeRef Parser::resolve(NodeRef ref) const {
    const Node& n = ref.node();
    if (n.kind != NodeKind::alias)
        return ref;
    // An anchor always stands on a scalar or a collection, never on another alias.
    const Anchor& anchor = impl_->anchors[n.text];
    return NodeRef{anchor.stored ? &impl_->store : &impl_->tree, anchor.node};
}

std::size_t Parser::expandedBytes(NodeRef ref) const {
    const Node& n = ref.node();
    return n.kind == NodeKind::alias ? impl_->anchors[n.text].expanded : 0;
}

bool Parser::spend(std::size_t bytes) {
    return impl_->spend(bytes);
}

const Tree* documentAt(Parser& parser, std::size_t index) {
    for (std::size_t i = 0;; ++i) {
        Result<const Tree*> tree = parser.next();
        if (!tree || tree.value() == nullptr)
            return nullptr;
        if (i == index)
            return tree.value();
    }
}

} // namespace morl::yaml
