#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "documents/source_text.h"

namespace morl::client {

// The document reader's error about content, for the user: one line a problem, each led by
// "name:line:column: " (name: the file, or "standard input"). The reader's own text, with its
// line moved to the front, when the problem cannot be placed more exactly.
std::string describeYamlError(std::string_view name, std::string_view content,
                              const Error& readerError);

} // namespace morl::client
