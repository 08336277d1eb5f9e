#pragma once

#include <initializer_list>
#include <string_view>

namespace morl {

// Writes one log line to standard error: "YYYY/MM/DD HH:MM:SS " (local time), the message,
// and a line feed when the message does not end with one. The whole line goes out under the
// log lock, so lines of different threads never interleave.
void logLine(std::string_view message);

// The same for a message made of pieces, written one after another without being joined
// first: a message as big as a job's data is never copied into one string.
void logLine(std::initializer_list<std::string_view> pieces);

} // namespace morl
