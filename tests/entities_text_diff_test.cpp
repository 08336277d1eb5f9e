// The diff a compare shows of a file's content: its exact form for small cases, and, for
// texts of every shape, that patch(1) turns the old text into the new one with it.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "entities/text_diff.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

using entity::DiffLimits;
using entity::TextDiff;
using entity::unifiedDiff;

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

TEST(TextDiffTest, ExactForms) {
    const struct {
        const char* name;
        std::string before;
        std::string after;
        std::string diff;
    } cases[] = {
        {"one line changed", "a\nb\nc\n", "a\nB\nc\n",
         "--- old\n+++ new\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
        {"without a last line feed", "a", "b",
         "--- old\n+++ new\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n"
         "\\ No newline at end of file\n"},
        {"only the last line feed", "a\n", "a",
         "--- old\n+++ new\n@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n"},
        {"from nothing", "", "a\nb\n", "--- old\n+++ new\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
        {"to nothing", "a\n", "", "--- old\n+++ new\n@@ -1 +0,0 @@\n-a\n"},
        {"context of three", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nfive\n6\n7\n8\n9\n",
         "--- old\n+++ new\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
        {"two hunks far apart", "a\n1\n2\n3\n4\n5\n6\n7\n8\nz\n", "A\n1\n2\n3\n4\n5\n6\n7\n8\nZ\n",
         "--- old\n+++ new\n@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n@@ -7,4 +7,4 @@\n 6\n 7\n 8\n"
         "-z\n+Z\n"},
        {"the same", "a\n", "a\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextDiff diff = unifiedDiff(c.before, c.after, "old", "new");
        EXPECT_EQ(joined(diff.lines), c.diff);
        EXPECT_FALSE(diff.cut);
    }
}

// Texts made of few distinct lines, so that many alignments are possible, changed at random:
// patch(1) must make the new text from the old one and the diff, exactly.
TEST(TextDiffTest, PatchMakesTheNewTextFromTheOld) {
    TempDir dir;
    // The seed is fixed and numbers are drawn with % instead of a library distribution, so each
    // run repeats the same rounds and a failure can be reproduced.
    std::mt19937 random(20261218);
    auto text = [&](int lines) {
        std::string out;
        for (int i = 0; i < lines; ++i)
            out += "line " + std::to_string(random() % 6) + "\n";
        if (random() % 4 == 0 && !out.empty())
            out.pop_back(); // no line feed at the end
        return out;
    };
    auto edited = [&](std::string before) {
        for (int edits = static_cast<int>(random() % 12); edits > 0; --edits) {
            std::size_t at = before.empty() ? 0 : random() % before.size();
            // Moves back to the start of a line. In "ab\ncd\n" position 4 finds the line feed at 2
            // and gives 3, the start of "cd"; position 5 is itself a line feed and gives 6, the
            // end of the text.
            at = before.rfind('\n', at) == std::string::npos ? 0 : before.rfind('\n', at) + 1;
            // Both edits work on whole lines. At the end of the text, or on a last line without a
            // line feed, find gives npos and nothing is erased.
            if (random() % 2)
                before.insert(at, "new " + std::to_string(random() % 3) + "\n");
            else if (std::size_t end = before.find('\n', at); end != std::string::npos)
                before.erase(at, end + 1 - at);
        }
        return before;
    };
    DiffLimits unlimited;
    unlimited.lines = unlimited.bytes = 1u << 30;
    for (int round = 0; round < 60; ++round) {
        std::string before = text(static_cast<int>(random() % 40));
        std::string after = round % 5 == 0 ? text(static_cast<int>(random() % 40)) : edited(before);
        SCOPED_TRACE("before:\n" + before + "\nafter:\n" + after);
        TextDiff diff = unifiedDiff(before, after, "old", "new", unlimited);
        // The edits may be none, or may cancel each other out, so equal texts do occur; their diff
        // must be empty and patch is not run.
        if (before == after) {
            EXPECT_TRUE(diff.lines.empty());
            continue;
        }
        dir.write("old", before);
        dir.write("diff", joined(diff.lines));
        ProcessResult patched =
            runProcess({"/usr/bin/patch", "-s", "-o", dir / "new", dir / "old", dir / "diff"});
        ASSERT_EQ(patched.status, 0) << patched.out << patched.err << joined(diff.lines);
        EXPECT_EQ(readFile(dir / "new"), after) << joined(diff.lines);
    }
}

// However large the texts, what is shown stays within its bounds, and says that it was cut.
TEST(TextDiffTest, StaysWithinItsLimits) {
    std::string before, after;
    for (int i = 0; i < 100000; ++i) {
        before += "old line " + std::to_string(i) + "\n";
        after += "new line " + std::to_string(i) + "\n";
    }
    TextDiff diff = unifiedDiff(before, after, "old", "new");
    EXPECT_TRUE(diff.cut);
    // The two name lines and the hunk header count towards the 200. The header still gives the
    // full 100000 lines of each side, although the hunk below it is cut.
    EXPECT_EQ(diff.lines.size(), 200u);
    EXPECT_EQ(diff.lines[2], "@@ -1,100000 +1,100000 @@");
    EXPECT_EQ(diff.lines[3], "-old line 0");

    std::string longLine(100000, 'x');
    diff = unifiedDiff(longLine + "\n", "short\n", "old", "new");
    EXPECT_FALSE(diff.cut);
    ASSERT_EQ(diff.lines.size(), 5u);
    // The sign and 4095 characters make 4096, and 100000 - 4095 leaves 95905. Shortening a line
    // this way does not count as cutting the diff.
    EXPECT_EQ(diff.lines[3], "-" + std::string(4095, 'x') + " ... (95905 more bytes)");
    std::size_t bytes = 0;
    std::string wide;
    // A hundred lines stay below the line limit, so here the byte limit must cut. Each takes 3002
    // bytes with its sign and line feed: 21 of them make 63042, between the two bounds, and a 22nd
    // would pass 65536.
    for (int i = 0; i < 100; ++i)
        wide += std::string(3000, 'a' + static_cast<char>(i % 26)) + "\n";
    diff = unifiedDiff(wide, "", "old", "new");
    for (const std::string& line : diff.lines)
        bytes += line.size() + 1;
    EXPECT_TRUE(diff.cut);
    EXPECT_LE(bytes, 64u * 1024);
    EXPECT_GT(bytes, 60u * 1024);
}

TEST(TextDiffTest, BinaryIsANulByteNearTheStart) {
    // The length is passed because a plain literal would end at its first NUL. The literal is
    // split because E is a hex digit and would be read as part of the escape.
    EXPECT_TRUE(entity::looksBinary(std::string("\x7f"
                                                "ELF\0\0",
                                                6)));
    EXPECT_FALSE(entity::looksBinary("plain text\n\xc3\xa9\t\r\n"));
    EXPECT_FALSE(entity::looksBinary(std::string(9000, 'a') + std::string(1, '\0')));
}

} // namespace
} // namespace morl::testing
