#include <gtest/gtest.h>

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/daemon_harness.h"

// Documents that expand far beyond their size, posted at intake, where any client reaches the
// reader before the job lock: they are refused, and the daemon's memory stays in proportion to
// the body instead of to the expansion.
namespace morl::testing {
namespace {

// A field of /proc/<pid>/status in bytes ("VmHWM", "VmRSS"), or 0 when it cannot be read.
std::size_t statusBytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) {
            std::istringstream value(line.substr(field.size() + 1));
            std::size_t kilobytes = 0;
            value >> kilobytes;
            return kilobytes * 1024;
        }
    }
    return 0;
}

// Makes the peak resident size start again from the current one.
void resetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

struct Case {
    const char* name;
    std::string body;
};

TEST(IntakeMemory, ExpandingDocumentsAreRefusedWithMemoryInProportionToTheBody) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory multiplies the daemon's resident memory, "
                    "which is what this test measures";
#endif
    const std::string text(1 << 20, 'x');
    std::string aliases = "kind: file\nid: big\nt: &t " + text + "\nl: [*t";
    for (int i = 1; i < 300; ++i) {
        aliases += ", *t";
    }
    aliases += "]\n";
    // Not one alias: 200 anchors nested around the text. The root is a list, so the document
    // is refused once read; what matters is what reading it costs.
    std::string nested;
    for (int i = 0; i < 200; ++i) {
        nested += "&a" + std::to_string(i) + " [";
    }
    nested += text + std::string(200, ']') + "\n";
    const Case cases[] = {{"a 1 MB text aliased 300 times", aliases},
                          {"200 anchors nested around a 1 MB text", nested}};

    Daemon daemon;
    daemon.start();
    ASSERT_GT(daemon.pid(), 0);
    ASSERT_GT(statusBytes(daemon.pid(), "VmHWM"), 0u) << "no peak resident size to read";
    Client client(daemon.socketPath());
    for (const Case& c : cases) {
        resetPeak(daemon.pid());
        std::size_t before = statusBytes(daemon.pid(), "VmRSS");
        HttpReply reply = client.request("POST", "/", c.body);
        EXPECT_EQ(reply.status, 503) << c.name;
        EXPECT_EQ(reply.body, "Failed to decode incoming YAML\n") << c.name;
        // The body is held two or three times over while it is read and decoded, and
        // expansion may add ten times the body and a few megabytes before it is refused
        // (about 19 times the body in all; near 30 under AddressSanitizer, which keeps freed
        // memory aside for a while); copying the text at every alias or anchor would take 200
        // to 300 times the body.
        std::size_t grown = statusBytes(daemon.pid(), "VmHWM") - before;
        EXPECT_LT(grown, 48 * c.body.size())
            << c.name << ": the peak grew by " << grown << " bytes for a body of " << c.body.size();
    }
}

} // namespace
} // namespace morl::testing
