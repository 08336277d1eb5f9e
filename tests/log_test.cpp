/*
 * Captures what logLine() writes to stderr and checks the bytes of whole lines. A line is a local
 * timestamp, a space, the message and a closing line feed that is added only if the message lacks
 * one. The tests cover a single message, a message given in pieces, and several threads writing at
 * once.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"

namespace morl {
namespace {

TEST(Log, LineCarriesLocalDateAndTimeAndOneLineFeed) {
    ::testing::internal::CaptureStderr();
    logLine("Reconciliation loop started");
    logLine("already ended\n");
    std::string out = ::testing::internal::GetCapturedStderr();
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Reconciliation loop started\n)"
                    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} already ended\n)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// A message in pieces is the same line as the pieces joined: one line feed added only when
// the message does not end with one, whichever piece ends it.
TEST(Log, PiecesMakeTheSameLineAsTheJoinedMessage) {
    const std::string big(1 << 20, 'd');
    struct Case {
        std::vector<std::string_view> pieces;
        std::string line;
    };
    const Case cases[] = {
        {{"Processing following data chunk:\n\n", "kind: a\n", "\n"},
         "Processing following data chunk:\n\nkind: a\n\n"},
        {{"Processing following data chunk:\n\n", "", "\n"},
         "Processing following data chunk:\n\n\n"},
        {{"no line feed", ""}, "no line feed\n"},
        {{"a\n", "b"}, "a\nb\n"},
        {{"", ""}, "\n"},
        {{"head ", big, " tail"}, "head " + big + " tail\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        // A braced list has its length fixed in the source, so each number of pieces needs its own
        // call. A case with another count would need a branch here.
        if (c.pieces.size() == 2)
            logLine({c.pieces[0], c.pieces[1]});
        else
            logLine({c.pieces[0], c.pieces[1], c.pieces[2]});
        std::string out = ::testing::internal::GetCapturedStderr();
        // The prefix, such as "2026/01/02 03:04:05 ", is 20 bytes; substr(20) below would throw on
        // shorter output.
        ASSERT_GE(out.size(), 20u);
        EXPECT_TRUE(std::regex_match(out.substr(0, 20),
                                     std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
            << out.substr(0, 20);
        // A plain comparison keeps a failure readable: EXPECT_EQ would print the megabyte message,
        // this prints at most 200 bytes of it.
        EXPECT_TRUE(out.substr(20) == c.line) << out.substr(20, 200);
    }
}

TEST(Log, LinesOfManyThreadsStayWhole) {
    ::testing::internal::CaptureStderr();
    // The payload holds no line feed, so each one found in the output must end a line.
    std::string payload(3000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                logLine(payload);
        });
    for (auto& t : threads)
        t.join();
    std::string out = ::testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < out.size();) {
        std::size_t end = out.find('\n', pos);
        // This has to stop the test: npos + 1 wraps to 0, and the loop would start over forever.
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(end - pos, 20 + payload.size()) << "a line was torn at " << pos;
        pos = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 200u);
}

} // namespace
} // namespace morl
