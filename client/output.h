#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace morl::client {

enum class Colour { red, green, yellow, cyan, bold };

// Writes bytes to standard output at once, unbuffered. A closed output never stops a job, so
// write errors are ignored here.
void writeOut(std::string_view bytes);

// Writes "morl: " and text as one line to standard error, its control characters shown
// escaped (see shownText): a message may quote what a daemon, a kind or a host said.
void say(std::string_view text);
// The same with text in colour when enabled.
void say(std::string_view text, Colour colour, bool enabled);

// Runs command and returns its exit status. A failure that escapes it as an exception is said
// ("morl: " and what it tells) and ends with failureStatus, read when the failure arrives,
// instead of terminating the process.
int runReportingFailures(const std::function<int()>& command, const int& failureStatus);

// Colour is used only on a terminal, never when NO_COLOR is set to a non-empty value, and
// never on a terminal that says it cannot show it (TERM=dumb).
bool colourWanted(bool terminal, const char* noColor, const char* term);
// The same for one of this process's descriptors and its environment.
bool colourWanted(int fd);

// text in colour when enabled, else text unchanged.
std::string paint(std::string_view text, Colour colour, bool enabled);

} // namespace morl::client
