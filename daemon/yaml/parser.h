#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace morl::yaml {

// Values nested deeper than this are refused, also when aliases nest them: everything that
// walks a document does so recursively, and no real document comes near it.
constexpr std::size_t maxDepth = 1000;

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
enum class ScalarStyle : std::uint8_t { Plain, Quoted, Block };

// One node of a document as read: kind, tag, style, text and where it starts. Texts live in
// the owning tree's character buffer; children are linked first-child / next-sibling, in
// document order (a mapping's children alternate key, value).
struct Node {
    NodeKind kind = NodeKind::Scalar;
    ScalarStyle style = ScalarStyle::Plain;
    std::uint32_t line = 0; // 1-based
    std::size_t text = 0;   // scalar text offset; for an alias, the anchored tree
    std::size_t textSize = 0;
    std::size_t tag = 0; // tag offset; tagSize 0 when the node has no tag
    std::size_t tagSize = 0;
    std::int32_t firstChild = -1;
    std::int32_t next = -1;
    std::uint32_t size = 0; // number of children
};

// The nodes of one document (or of one anchored value), root first.
struct Tree {
    std::vector<Node> nodes;
    std::string chars;

    std::string_view text(const Node& n) const { return {chars.data() + n.text, n.textSize}; }
    std::string_view tag(const Node& n) const { return {chars.data() + n.tag, n.tagSize}; }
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
// again replaces the earlier one for later aliases.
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The short form of a tag: "!!str" for the core schema's "tag:yaml.org,2002:str"; other tags
// as they are.
std::string shortTag(std::string_view tag);

} // namespace morl::yaml
