#include <gtest/gtest.h>

#include <string>

#include "model/replies.h"

namespace morl {
namespace {

// Every line the run formats is recognised as what it says, with its id, whatever the id
// holds; and the texts themselves are the ones clients have always read.
TEST(RunLines, FormattedLinesAreRecognisedWithTheirIds) {
    const struct {
        LineKind kind;
        const char* text; // for the id "web-1"
    } kinds[] = {
        {LineKind::unchanged, "Entity unchanged: web-1\n"},
        {LineKind::drift, "Entity changed on the target system, running update for web-1\n"},
        {LineKind::blocked, "Entity web-1 is blocked and must be skipped\n"},
        {LineKind::skipped, "Skipping web-1 due to dependencies\n"},
        {LineKind::failed, "Update of entity web-1 failed; this should block child elements\n"},
        {LineKind::triggered, "Triggering update of web-1 defined by dependencies\n"},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(runLine(k.kind, "web-1"), k.text);
        for (std::string id : {"web-1", "", "a b", "Entity unchanged: x", " is blocked"}) {
            std::string line = runLine(k.kind, id);
            ASSERT_TRUE(line.ends_with('\n'));
            line.pop_back();
            RecognisedLine seen = recognise(line);
            EXPECT_EQ(seen.kind, k.kind) << line;
            EXPECT_EQ(seen.id, id) << line;
        }
    }
}

TEST(RunLines, VerdictsAndJobRepliesReadBackAsWritten) {
    EXPECT_EQ(successVerdict("p"), "[morl] Provisioning succeeded for p\n");
    EXPECT_EQ(failureVerdict("exit status 1"), "[morl] Provisioning failed: exit status 1\n");
    for (bool ok : {true, false}) {
        std::string line = ok ? successVerdict("web") : failureVerdict("exit status 2");
        line.pop_back();
        std::optional<Verdict> verdict = verdictOf(line);
        ASSERT_TRUE(verdict.has_value()) << line;
        EXPECT_EQ(verdict->ok, ok);
        EXPECT_EQ("[morl] " + verdict->message, line);
    }
    EXPECT_FALSE(verdictOf("[morl] something else").has_value());

    EXPECT_EQ(activeJobReply("web"), "Another provisioning job is active: web\n");
    EXPECT_EQ(activeHolder(activeJobReply("a b")), "a b");
    EXPECT_EQ(activeHolder("Data accepted\n"), std::nullopt);
    EXPECT_EQ(abortedReply("web"), "Provisioning aborted for web\n");
    EXPECT_TRUE(isAbortedReply("Provisioning aborted for web"));
    EXPECT_FALSE(isAbortedReply("No active provisioning jobs"));
}

} // namespace
} // namespace morl
