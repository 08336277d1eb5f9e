#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morl {

// Questions about a YAML text that its reading does not answer: how its first document
// starts, and, once reading it failed, exactly where and why. Both read the text with libyaml
// itself, whose marks (unlike the reader's, which keep the line counts of earlier tools) are
// where the text stands.

// How a text's first document starts: whether it has one at all, whether it opens with a
// "---" line of its own, and whether the text is plain: UTF-8, without directives before its
// first document.
struct FirstDocument {
    bool exists = false;
    bool explicitStart = false;
    bool plain = true;
};

FirstDocument firstDocument(std::string_view content);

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

} // namespace morl
