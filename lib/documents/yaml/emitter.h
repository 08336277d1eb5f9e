#pragma once

#include <string>
#include <string_view>

#include "documents/yaml/value.h"

namespace morl::yaml {

// The text a value is written as in the normalised form, quotes included, without its final
// line feed; a collection in block form as it stands after "? ". Two keys of one mapping that
// give the same text here are the same key.
std::string writtenScalar(const Value& scalar);

// The one order of mapping keys in the normalised form, a total order over values of every
// type: numbers and booleans (false as 0, true as 1) by value (equal values by the type they
// read back as once written, so 1.0 and 1 are equal), then null, then texts, then
// timestamps, sequences and mappings. Texts compare character by character, with runs of
// decimal digits compared by value (equal values: the shorter run first). Negative, zero or
// positive like strcmp.
int compareKeys(const Value& a, const Value& b);

// Appends a text as a scalar, followed by a line feed. A literal block's lines are indented
// by blockIndent columns.
void appendText(std::string& out, std::string_view text, int blockIndent);

// Appends the block form of a value that follows "key:" of an entry whose key starts at
// keyColumn: " scalar", " []", " {}", or a line feed and the nested entries or items.
void appendEntryValue(std::string& out, const Value& value, int keyColumn);

// Appends every entry of a mapping in key order, one after another, keys at column.
void appendEntries(std::string& out, const Mapping& mapping, int column);

} // namespace morl::yaml
