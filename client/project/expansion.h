#pragma once

// What a document as written stands for before it is rendered: its annotation "when" keeps it
// only where a variable or fact says so, and its annotation "each" makes one copy per item of
// a list variable, with {{item}} and {{index}} bound in its values. The daemon never sees
// either: the copies are sent as plain documents.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "documents/yaml/value.h"
#include "templates.h"

namespace morl::client {

inline constexpr std::string_view whenKey = "when";
inline constexpr std::string_view eachKey = "each";
inline constexpr std::string_view itemName = "item";
inline constexpr std::string_view indexName = "index";

// "when: NAME", "when: NAME == TEXT" or "when: NAME != TEXT".
struct Condition {
    enum class Test { holds, equals, differs };
    std::string name;
    Test test = Test::holds;
    std::string text;
};

// The condition text says, or what is wrong with it (naming the forms that exist).
Result<Condition> parseCondition(std::string_view text);

// Whether condition holds for the value name stands for: true, a non-empty text, a non-zero
// number, a non-empty list or mapping; == and != compare a scalar's text. An undefined name,
// or a list compared with a text, is an error.
Result<bool> conditionHolds(const Condition& condition, const yaml::Value* value);

// One document a written document stands for: itself, or the copy for one item of its loop.
struct DocumentCopy {
    const yaml::Value* item = nullptr; // none: the document itself
    std::size_t number = 0;            // the item's place in the list, from 1
    std::string label;                 // "item 2 (ann)"; empty for the document itself
};

// The written loop and condition of one document.
struct Expansion {
    std::vector<DocumentCopy> copies;
    std::optional<Condition> when;
    bool annotated = false; // it has "when" or "each", which are not sent
};

// Reads "each" and "when" from the document's written annotations and resolves the loop's
// list. A problem is named with its place in the document.
Result<Expansion> expansionOf(const DocumentSource& source, Renderer& renderer);

// Whether one copy is kept: its condition, with the copy's item bound.
Result<bool> keeps(const Expansion& expansion, const DocumentCopy& copy, Renderer& renderer,
                   const DocumentSource& source);

// The names a copy binds while its values are rendered: item and index. index must outlive
// the bindings.
Bindings bindingsOf(const DocumentCopy& copy, yaml::Value& index);

} // namespace morl::client
