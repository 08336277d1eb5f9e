#pragma once

// Mustache templates as Mustache defines them, with the choices of this system: values
// are inserted unchanged (no HTML escaping, so {{x}}, {{{x}}} and {{&x}} are the same), a
// name that does not resolve is an error rather than the empty text, {{x}} of a list, a
// mapping or a boolean is an error (sections are how those are used), and there are no
// partials or lambdas. The output and the work of one rendering are bounded.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "documents/yaml/value.h"

namespace morl::client {

// Where in a template's text a problem stands: the line counted from 0 (so that a caller adds
// it to the line the text starts on) and the column counted from 1.
struct TemplatePlace {
    std::size_t line = 0;
    std::size_t column = 1;
};

// Names bound for one rendering beside the variables: a loop's item and index.
using Bindings = std::vector<std::pair<std::string, const yaml::Value*>>;

// What the names of a template resolve against, outermost first: each frame a value (a
// mapping) or bindings. Sections push their values over the innermost frame.
struct MustacheFrame {
    const yaml::Value* value = nullptr;
    const Bindings* bindings = nullptr;
};
struct MustacheScope {
    std::vector<MustacheFrame> frames;
    // Values that hold secrets: a tag that resolves to one makes the rendering sensitive.
    const std::unordered_set<const yaml::Value*>* sensitive = nullptr;
};

// The value that a dotted name stands for in scope (looked up as a tag's name is, outside
// any section), or nullptr; sensitive is set when it is one of scope.sensitive.
const yaml::Value* resolveName(std::string_view name, const MustacheScope& scope,
                               bool* sensitive = nullptr);

// text rendered in scope. usedSensitive, when given, is set when a tag resolved to a value of
// scope.sensitive.
Result<std::string> renderMustache(std::string_view text, const MustacheScope& scope,
                                   std::size_t maxBytes, TemplatePlace& place,
                                   bool* usedSensitive = nullptr);

// text rendered with root (a mapping) as the outermost context. Beyond maxBytes of output, or
// a sixteenth as many steps of work (sections nested over long lists may make little output
// slowly), the rendering is refused. On a failure place receives where the tag at fault stands.
Result<std::string> renderMustache(std::string_view text, const yaml::Value& root,
                                   std::size_t maxBytes, TemplatePlace& place);

} // namespace morl::client
