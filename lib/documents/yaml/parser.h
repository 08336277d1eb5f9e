#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morl::yaml {

// Values nested deeper than this are refused, also when aliases nest them: everything that
// walks a document does so recursively, and no real document comes near it.
constexpr std::size_t maxDepth = 1000;

// What expanding aliases and tags may add to the memory of one reader: this many bytes per
// byte of its input, plus a fixed allowance. Beyond it the read fails, so that a small input
// cannot make the daemon allocate without bound.
constexpr std::size_t expansionPerInputByte = 10;
constexpr std::size_t expansionAllowance = std::size_t{4} << 20;

// What a copy of one node costs beside its text: a value and its share of the collection
// holding it.
constexpr std::size_t expandedNodeBytes = 64;

enum class NodeKind : std::uint8_t { scalar, sequence, mapping, alias };
enum class ScalarStyle : std::uint8_t { plain, quoted, block };

// One node of a document as read: kind, tag, style, text and where it starts. Texts live in
// the owning tree's character buffer; children are linked first-child / next-sibling, in
// document order (a mapping's children alternate key, value). A node's subtree is the run of
// nodes from it up to end.
struct Node {
    NodeKind kind = NodeKind::scalar;
    ScalarStyle style = ScalarStyle::plain;
    std::uint32_t line = 0; // 1-based
    std::uint32_t tag = 0;  // in the parser's tag table; 0 when the node has no tag
    std::int32_t firstChild = -1;
    std::int32_t next = -1;
    std::uint32_t size = 0; // number of children
    std::uint32_t end = 0;  // one past the last node of the subtree
    // Where line starts, 1-based; it takes what would be padding.
    std::uint32_t column = 0;
    std::size_t text = 0; // scalar text offset; for an alias, the anchor it refers to
    std::size_t textSize = 0;
};

// The tags of one parser, each held once; index 0 is the empty tag.
using TagTable = std::deque<std::string>;

// The nodes of one document, or the anchored values kept from earlier documents.
struct Tree {
    std::vector<Node> nodes;
    std::string chars;
    const TagTable* tags = nullptr;

    std::string_view text(const Node& n) const { return {chars.data() + n.text, n.textSize}; }
    std::string_view tag(const Node& n) const { return (*tags)[n.tag]; }
};

// A node inside its tree. Aliases are followed with Parser::resolve.
struct NodeRef {
    const Tree* tree = nullptr;
    std::int32_t index = -1;

    const Node& node() const { return tree->nodes[static_cast<std::size_t>(index)]; }
    std::string_view text() const { return tree->text(node()); }
    std::string_view tag() const { return tree->tag(node()); }
    NodeRef firstChild() const { return {tree, node().firstChild}; }
    NodeRef next() const { return {tree, node().next}; }
    explicit operator bool() const { return index >= 0; }
};

// Reads one YAML stream from an in-memory buffer (which must outlive the parser), one
// document at a time. Anchors stay defined from one document to the next; an anchor defined
// again replaces the earlier one for later aliases. An anchored value is held once, however
// many anchors it is nested in and however often it is aliased.
class Parser {
public:
    explicit Parser(std::string_view input);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The next document's tree (an empty document is a plain empty scalar), valid until the
    // next call; nullptr at the end of the stream and at every call after it; or the syntax
    // error ("yaml: ..."). The tree's storage is reused from one document to the next.
    Result<const Tree*> next();

    // The node itself, or for an alias the anchored node it stands for.
    NodeRef resolve(NodeRef ref) const;

    // For an alias, the bytes that a full copy of the value it stands for takes, aliases
    // inside it expanded too (saturating); for any other node, 0.
    std::size_t expandedBytes(NodeRef ref) const;

    // Counts bytes that expanding the input makes. False, from then on, once the total for
    // this parser passes its bound (see expansionPerInputByte).
    bool spend(std::size_t bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The index-th document's tree (counted from 0) of parser's stream, read from where the
// parser stands; nullptr when the stream ends or fails before it.
const Tree* documentAt(Parser& parser, std::size_t index);

// The short form of a tag: "!!str" for the core schema's "tag:yaml.org,2002:str"; other tags
// as they are.
std::string shortTag(std::string_view tag);

} // namespace morl::yaml
