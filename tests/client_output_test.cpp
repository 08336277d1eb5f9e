#include <gtest/gtest.h>

#include "client/output.h"

namespace morl::client {
namespace {

TEST(Colour, OnlyOnATerminalThatShowsItAndNeverWithNoColor) {
    struct Case {
        bool terminal;
        const char* noColor;
        const char* term;
        bool wanted;
    };
    const Case cases[] = {
        {true, nullptr, "xterm-256color", true},
        {true, nullptr, nullptr, true},
        {true, "", "xterm", true}, // NO_COLOR counts only with a value
        {true, "1", "xterm", false},
        {true, "0", "xterm", false}, // any value, even one that reads as "off"
        {true, nullptr, "dumb", false},
        {false, nullptr, "xterm", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") +
                     " NO_COLOR=" + (c.noColor ? c.noColor : "(unset)") +
                     " TERM=" + (c.term ? c.term : "(unset)"));
        EXPECT_EQ(colourWanted(c.terminal, c.noColor, c.term), c.wanted);
    }
    EXPECT_EQ(paint("text", Colour::red, false), "text");
    EXPECT_EQ(paint("text", Colour::red, true), "\033[31mtext\033[0m");
}

} // namespace
} // namespace morl::client
