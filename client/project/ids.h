#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morl::client {

// Ids travel in the daemon's reply lines, its log and file names: a control character (a line
// feed above all) would split or forge a line, so the client refuses such ids before sending.
// what names the id in the message ("project id", "id").
Result<void> checkIDCharacters(std::string_view what, std::string_view id);

// id as one printable line: control characters and the backslash written as C escapes
// (\n, \t, \r, \\, \xNN); every other byte as it is.
std::string escapedID(std::string_view id);

} // namespace morl::client
