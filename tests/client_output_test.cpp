#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "client/events.h"
#include "client/output.h"
#include "client/sensitive.h"
#include "support/process.h"
#include "support/temp_dir.h"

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

// What escapes a command reaches the client's main as a message and an exit status, never as
// std::terminate; the status is the one in force when the failure arrives.
// Every occurrence of a sensitive value of 4 bytes or more is replaced, the longest value that
// starts at a place first, so that no part of a secret is left behind.
TEST(Masking, EverySensitiveValueIsReplacedWholeAndShortOnesAreLeft) {
    Masker mask({"hunter22", "hunter2222", "abc", "s3cr", "22hu"});
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"pw=hunter22!", "pw=(sensitive)!"},
        {"hunter2222", "(sensitive)"}, // the longer value, not the shorter and "22"
        {"s3crs3cr", "(sensitive)(sensitive)"},
        {"hunter2", "hunter2"}, // a part of a value is not the value
        {"abc is too short to hide", "abc is too short to hide"},
        {"", ""},
        {"x hunter22hunter22 y", "x (sensitive)(sensitive) y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mask(c.text), c.shown) << c.text;
    EXPECT_EQ(Masker()("hunter22"), "hunter22");
    EXPECT_TRUE(Masker({"abc"}).empty());
}

TEST(Masking, SensitiveFieldsShowTheMarkInADocumentAndJsonTextsAreMasked) {
    const std::string form = "kind: file\nid: a\ncontent: |\n    line one\n    line two\n"
                             "mode: \"0600\"\n";
    EXPECT_EQ(maskedForm(form, {"content"}),
              "kind: file\nid: a\ncontent: (sensitive)\nmode: \"0600\"\n");
    EXPECT_EQ(maskedForm(form, {}), form);

    namespace json = boost::json;
    json::value event =
        json::parse(R"j({"type":"drifted","id":"a","n":3,)j"
                    R"j("lines":["token hunter22 differs"],"x":{"y":"hunter22"}})j");
    EXPECT_EQ(maskedJson(event, Masker({"hunter22"})),
              json::parse(R"j({"type":"drifted","id":"a","n":3,)j"
                          R"j("lines":["token (sensitive) differs"],"x":{"y":"(sensitive)"}})j"));
}

TEST(Failures, AnExceptionEndsAsAMessageAndTheCommandsStatus) {
    struct Case {
        std::string what;
        std::function<void()> fail;
        std::string message;
    };
    const Case cases[] = {
        {"runtime_error", [] { throw std::runtime_error("poll failed: bad file descriptor"); },
         "morl: poll failed: bad file descriptor\n"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "morl: std::bad_alloc\n"},
        {"not an exception", [] { throw 42; }, "morl: unexpected failure\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int failureStatus = 2;
        ::testing::internal::CaptureStderr();
        int status = runReportingFailures(
            [&] {
                failureStatus = 6;
                c.fail();
                return 0;
            },
            failureStatus);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(status, 6);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runReportingFailures([] { return 3; }, 1), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The real client, in a working directory that was removed: the current path cannot be had
// when "." is made absolute, which the library reports by throwing. plan's failure status is 1.
TEST(Failures, TheClientReportsAFailureThatEscapesACommand) {
    testing::TempDir dir;
    std::string gone = dir / "gone";
    testing::ProcessResult r = testing::runProcess(
        {"/bin/sh", "-c", "mkdir \"$1\" && cd \"$1\" && rmdir \"$1\" && exec \"$2\" plan .", "sh",
         gone, MORL_BINARY});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("morl: ")) << r.err;
    EXPECT_NE(r.err.find("cannot make absolute path"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

} // namespace
} // namespace morl::client
