#pragma once

#include <string_view>

namespace morl {

// Writes one log line to standard error: "YYYY/MM/DD HH:MM:SS " (local time), the message,
// and a line feed when the message does not end with one. The whole line goes out in one
// write, under the log lock, so lines of different threads never interleave.
void logLine(std::string_view message);

} // namespace morl
