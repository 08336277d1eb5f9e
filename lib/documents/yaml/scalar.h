#pragma once

#include <string_view>

#include "documents/yaml/value.h"

namespace morl::yaml {

// The value a plain (unquoted, non-block) scalar with this text reads as: null, boolean,
// float (including .nan and the infinities), timestamp, integer (int64, or uint64 when it fits
// only there), float, else the text itself. The first matching rule wins.
Value resolvePlain(std::string_view text);
// The same, made in out (whatever it held before).
void resolvePlain(std::string_view text, Value& out);

// Whether a plain scalar with this text reads as that text (resolvePlain gives a text).
bool readsAsText(std::string_view text);

} // namespace morl::yaml
