#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morl::client {

// A problem in YAML input, with its place counted from 1 as editors count it.
struct YamlProblem {
    unsigned line = 0;
    unsigned column = 0;
    std::string text;
};

// Finds again, with its exact place, why content does not read as documents: a syntax error,
// or a value of the wrong shape for a document's field ("id: expected a text, found a
// sequence"). Only called once the document reader has failed; nullopt when nothing is found
// that way.
std::optional<YamlProblem> locateYamlProblem(std::string_view content);

// The document reader's error about content, for the user: one line a problem, each led by
// "name:line:column: " (name: the file, or "standard input"). The reader's own text, with its
// line moved to the front, when the problem cannot be placed more exactly.
std::string describeYamlError(std::string_view name, std::string_view content,
                              const Error& readerError);

} // namespace morl::client
