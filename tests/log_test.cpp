#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "log.h"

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

TEST(Log, LinesOfManyThreadsStayWhole) {
    ::testing::internal::CaptureStderr();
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
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(end - pos, 20 + payload.size()) << "a line was torn at " << pos;
        pos = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 200u);
}

} // namespace
} // namespace morl
