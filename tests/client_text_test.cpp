// Text from elsewhere reaches the terminal as text, and a stream of it is cut into bounded
// lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/text.h"

namespace morl::client {
namespace {

TEST(ShownText, ControlsAndInvalidBytesAreEscapedAndTextIsKept) {
    struct Case {
        const char* what;
        std::string in;
        std::string shown;
        // In these rows jsonText escapes only bytes that are not valid UTF-8; control characters
        // stay raw in it, unlike in shownText.
        std::string json;
    };
    // Literals are split after some hex escapes because such an escape takes as many hex digits as
    // follow: written in one piece, 9b and the 2 of 2J would be read as one value. The NUL row
    // gives a length, 4, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"plain", "Entity unchanged: a", "Entity unchanged: a", "Entity unchanged: a"},
        {"tab kept", "a\tb", "a\tb", "a\tb"},
        {"title and clear screen", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J",
         "\x1b]0;owned\x07\x1b[2J"},
        {"line feed and carriage return", "a\nb\rc", "a\\nb\\rc", "a\nb\rc"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", std::string("a\0b\x7f", 4)},
        {"C1 control sequence introducer",
         "a\xc2\x9b"
         "2J",
         "a\\u009b2J",
         "a\xc2\x9b"
         "2J"},
        {"letters of other scripts", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82",
         "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82"},
        {"no-break space is text",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
        {"a lone byte",
         "a\xff"
         "b",
         "a\\xffb", "a\\xffb"},
        {"a sequence cut short", "a\xe6\x97", "a\\xe6\\x97", "a\\xe6\\x97"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shownText(c.in), c.shown);
        EXPECT_EQ(jsonText(c.in), c.json);
    }
}

// The lines a cutter hands on for input given in pieces of size step.
std::vector<std::string> cut(const std::string& input, std::size_t step, std::size_t maxLine) {
    LineCutter cutter(maxLine);
    std::vector<std::string> lines;
    // Copies each line, so the result does not depend on how long the cutter's view stays valid.
    auto keep = [&](std::string_view line) { lines.emplace_back(line); };
    for (std::size_t at = 0; at < input.size(); at += step)
        cutter.take(std::string_view(input).substr(at, step), keep);
    // Hands on a last line that no line feed ended, such as ccc in the first row.
    cutter.finish(keep);
    return lines;
}

TEST(LineCutter, LongLinesAreCutWithTheMarkerAndTheRestDropped) {
    const std::string marker = "[morl] Line cut at 8 bytes";
    struct Case {
        const char* what;
        std::string in;
        std::vector<std::string> lines;
    };
    // With a limit of 8, 12345678 passes whole; 123456789 gives its first 8 bytes, then the marker
    // as a line of its own, and the 9 is lost. Dropping ends at the line feed, so x follows
    // intact.
    const Case cases[] = {
        {"lines and a last one without line feed", "a\nbb\n\nccc", {"a", "bb", "", "ccc"}},
        {"the longest line", "12345678\nx\n", {"12345678", "x"}},
        {"one byte over", "123456789\nx\n", {"12345678", marker, "x"}},
        {"far over, the rest dropped", "0123456789abcdefghij\nx\n", {"01234567", marker, "x"}},
        {"a last line over", "x\n0123456789", {"x", "01234567", marker}},
        {"two long lines", "0123456789\nabcdefghijk\n", {"01234567", marker, "abcdefgh", marker}},
        {"an endless line", std::string(1000, 'z'), {"zzzzzzzz", marker}},
    };
    // The result must not depend on where the input is split: 1 hands over single bytes, while
    // 1000 covers the longest input, 1000 bytes, in one piece.
    for (const Case& c : cases)
        for (std::size_t step : {1u, 3u, 7u, 1000u}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(step));
            EXPECT_EQ(cut(c.in, step, 8), c.lines);
        }
    // Called without a limit, the marker names 65535 bytes.
    EXPECT_EQ(lineCutMarker(), "[morl] Line cut at 65535 bytes");
}

} // namespace
} // namespace morl::client
