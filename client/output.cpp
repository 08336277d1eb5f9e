/*
 * Sends output bytes unchanged to standard output and messages to standard error, so redirecting
 * one leaves the other alone. Messages are escaped first and painted afterwards, so the colour
 * codes never pass through the escaping.
 */
#include "output.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/fd.h"
#include "text.h"

namespace morl::client {

void writeOut(std::string_view bytes) {
    writeAll(STDOUT_FILENO, bytes);
}

void say(std::string_view text) {
    writeAll(STDERR_FILENO, "morl: " + shownText(text) + "\n");
}

void say(std::string_view text, Colour colour, bool enabled) {
    writeAll(STDERR_FILENO, "morl: " + paint(shownText(text), colour, enabled) + "\n");
}

namespace {

// say, or without allocating when memory has run out.
void sayFailure(const char* what) noexcept {
    // An exception leaving this noexcept function would terminate the process, so one thrown while
    // say builds its strings is caught here, and what is written in pieces, unescaped.
    try {
        say(what);
    } catch (...) {
        writeAll(STDERR_FILENO, "morl: ");
        writeAll(STDERR_FILENO, what);
        writeAll(STDERR_FILENO, "\n");
    }
}

} // namespace

int runReportingFailures(const std::function<int()>& command, const int& failureStatus) {
    try {
        return command();
    } catch (const std::exception& e) {
        sayFailure(e.what());
    } catch (...) {
        sayFailure("unexpected failure");
    }
    return failureStatus;
}

bool colourWanted(bool terminal, const char* noColor, const char* term) {
    if (!terminal)
        return false;
    if (noColor != nullptr && noColor[0] != '\0')
        return false;
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool colourWanted(int fd) {
    // isatty gives 0 for a bad descriptor as well as for a file or pipe, so all of these get no
    // colour.
    return colourWanted(::isatty(fd) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"));
}

std::string paint(std::string_view text, Colour colour, bool enabled) {
    if (!enabled)
        return std::string(text);
    const char* code = "";
    switch (colour) {
    case Colour::red:
        code = "\033[31m";
        break;
    case Colour::green:
        code = "\033[32m";
        break;
    case Colour::yellow:
        code = "\033[33m";
        break;
    case Colour::cyan:
        code = "\033[36m";
        break;
    case Colour::bold:
        code = "\033[1m";
        break;
    }
    std::string out = code;
    out.append(text);
    // The reset ends every attribute, so text that is already painted would end the outer colour
    // at its own reset.
    out += "\033[0m";
    return out;
}

} // namespace morl::client
