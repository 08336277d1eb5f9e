/*
 * Checks that the lines and replies the program formats can be recognised again from their text
 * alone. The tests pair a formatter with its recogniser: they compare the exact wording for a
 * simple id, then format awkward ids and expect the same kind and id back. They also feed in
 * similar lines of other families, which must be refused, so that a run line, an apply verdict, a
 * check verdict and a notice are not mistaken for one another. A change of wording therefore has
 * to be made in both the formatter and its recogniser.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/check.h"
#include "model/control.h"
#include "model/replies.h"
#include "model/run_lines.h"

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
        // The last two ids hold wording of the lines themselves. A blocked line for " is blocked"
        // reads "Entity  is blocked is blocked and must be skipped", so the id has to be what lies
        // between the fixed start and the fixed end, not what precedes the first match.
        for (std::string id : {"web-1", "", "a b", "Entity unchanged: x", " is blocked"}) {
            std::string line = runLine(k.kind, id);
            ASSERT_TRUE(line.ends_with('\n'));
            // The recogniser gets the line without its line feed, while the formatter always ends
            // with one.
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
        // The message is the line without its "[morl] " tag, for example "Provisioning succeeded
        // for web".
        EXPECT_EQ("[morl] " + verdict->message, line);
    }
    EXPECT_FALSE(verdictOf("[morl] something else").has_value());

    EXPECT_EQ(activeJobReply("web"), "Another provisioning job is active: web\n");
    // Here the reply goes in with its line feed still on, unlike the verdicts above, and the
    // holder's id comes out without it.
    EXPECT_EQ(activeHolder(activeJobReply("a b")), "a b");
    EXPECT_EQ(activeHolder("Data accepted\n"), std::nullopt);
    EXPECT_EQ(abortedReply("web"), "Provisioning aborted for web\n");
    EXPECT_TRUE(isAbortedReply("Provisioning aborted for web"));
    EXPECT_FALSE(isAbortedReply("No active provisioning jobs"));
}

// The line that ends a run names the failed entity and its action, whatever the id holds; no
// other line of the run is taken for it.
TEST(RunLines, FatalFailureLinesNameTheActionAndTheEntity) {
    const struct {
        Action action;
        const char* text; // for the id "web-1"
    } actions[] = {
        {Action::create, "Create of entity web-1 failed; the run stops here\n"},
        {Action::update, "Update of entity web-1 failed; the run stops here\n"},
        {Action::remove, "Delete of entity web-1 failed; the run stops here\n"},
        {Action::trigger, "Triggered update of entity web-1 failed; the run stops here\n"},
    };
    for (const auto& a : actions) {
        EXPECT_EQ(fatalFailureLine(a.action, "web-1"), a.text);
        // With the third id an update line reads "Update of entity x failed; the run stops here
        // failed; the run stops here". The ending must be taken off once, from the very end, or
        // the id comes back cut to "x".
        for (std::string id : {"web-1", "", "x failed; the run stops here", "Update of entity "}) {
            std::string line = fatalFailureLine(a.action, id);
            line.pop_back();
            std::optional<FatalFailure> seen = recogniseFatalFailure(line);
            ASSERT_TRUE(seen.has_value()) << line;
            EXPECT_EQ(seen->action, a.action) << line;
            EXPECT_EQ(seen->id, id) << line;
        }
    }
    // Near misses: the right start with the ending of a failure that does not stop the run, an
    // unknown action word, an ending with no start, and a notice with the same tag as the
    // verdicts.
    for (const char* other : {"Update of entity a failed; this should block child elements",
                              "Creation of entity a failed; the run stops here",
                              "failed; the run stops here", "[morl] Line cut at 65535 bytes"})
        EXPECT_FALSE(recogniseFatalFailure(other).has_value()) << other;

    EXPECT_EQ(lineCutLine, "[morl] Line cut at 65535 bytes\n");
    EXPECT_TRUE(isLineCut("[morl] Line cut at 65535 bytes"));
    // The constant carries a line feed but the recogniser wants the bare line, so passing
    // lineCutLine itself would not match.
    EXPECT_FALSE(isLineCut("[morl] Line cut at 65535 bytes\n"));
    EXPECT_FALSE(isLineCut("[morl] Line cut"));
    EXPECT_FALSE(verdictOf("[morl] Line cut at 65535 bytes").has_value()) << "not a verdict";
}

// Every line of a check reads back as the kind of line it is, with its id; the verdicts read
// back with their count, and no apply verdict or run line passes for one.
TEST(CheckLines, LinesAndVerdictsReadBackAsWritten) {
    const struct {
        CheckLineKind kind;
        const char* text; // for the id "web-1"
    } kinds[] = {
        {CheckLineKind::wouldDelete, "Would delete web-1\n"},
        {CheckLineKind::wouldCreate, "Would create web-1\n"},
        {CheckLineKind::wouldUpdate, "Would update web-1\n"},
        {CheckLineKind::inSync, "In sync: web-1\n"},
        {CheckLineKind::drifted, "Drifted: web-1\n"},
        {CheckLineKind::updatedEveryRun,
         "Would update web-1 (it declares blocks: updated on every run)\n"},
        {CheckLineKind::wouldTrigger, "Would trigger update of web-1\n"},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(checkLine(k.kind, "web-1"), k.text);
        for (std::string id : {"web-1", "a b", "Drifted: x"}) {
            std::string line = checkLine(k.kind, id);
            line.pop_back();
            // A wouldUpdate line and an updatedEveryRun line both start with "Would update ". The
            // recogniser has to notice the longer ending, or the second kind would come back as
            // wouldUpdate with "web-1 (it declares blocks: updated on every run)" as its id.
            std::optional<CheckLine> seen = recogniseCheckLine(line);
            ASSERT_TRUE(seen.has_value()) << line;
            EXPECT_EQ(seen->kind, k.kind) << line;
            EXPECT_EQ(seen->id, id) << line;
        }
    }
    EXPECT_FALSE(recogniseCheckLine("Entity unchanged: a").has_value());
    EXPECT_EQ(checkStartedReply("web"), "Check started for web\n");
    EXPECT_TRUE(isCheckStartedReply("Check started for web"));
    EXPECT_FALSE(isCheckStartedReply("Provisioning started for web"));

    // The counts 0, 1 and 12 cover the three wordings of a finished check: "no difference", the
    // singular and the plural. A failed check has no count.
    const struct {
        std::string line;
        std::optional<std::size_t> differences; // nullopt: failed
    } verdicts[] = {
        {checkVerdict(0, "web"), 0},
        {checkVerdict(1, "web"), 1},
        {checkVerdict(12, "a b"), 12},
        {checkFailedVerdict("compare of x could not tell: exit status 3"), std::nullopt},
    };
    EXPECT_EQ(verdicts[0].line, "[morl] Check found no difference for web\n");
    EXPECT_EQ(verdicts[1].line, "[morl] Check found 1 difference for web\n");
    EXPECT_EQ(verdicts[2].line, "[morl] Check found 12 differences for a b\n");
    EXPECT_EQ(verdicts[3].line,
              "[morl] Check failed: compare of x could not tell: exit status 3\n");
    for (const auto& v : verdicts) {
        std::string line = v.line.substr(0, v.line.size() - 1);
        std::optional<CheckVerdict> seen = checkVerdictOf(line);
        ASSERT_TRUE(seen.has_value()) << line;
        EXPECT_EQ(seen->ok, v.differences.has_value());
        // A failed check also reports 0 differences, so a caller must look at ok before reading
        // the count as "in sync".
        EXPECT_EQ(seen->differences, v.differences.value_or(0));
        EXPECT_EQ("[morl] " + seen->message, line);
        EXPECT_FALSE(verdictOf(line).has_value()) << "taken for an apply verdict: " << line;
    }
    // Zero spelled as a digit and a plural count with a singular noun are forms checkVerdict()
    // does not write, and they are refused instead of being read leniently.
    for (const char* other :
         {"[morl] Provisioning succeeded for web",
          "[morl] Check found 0 "
          "differences for web",
          "[morl] Check found 2 difference for web", "[morl] Line cut at 65535 bytes"})
        EXPECT_FALSE(checkVerdictOf(other).has_value()) << other;
}

TEST(ControlReplies, ForgetAnswersReadBackAsWritten) {
    EXPECT_EQ(forgottenReply("web"), "Removed the state of web\n");
    EXPECT_EQ(nothingToForgetReply("web"), "No state of web to remove\n");
    EXPECT_EQ(forgetRefusedReply("web"), "The job of web is open; its state was not removed\n");
    // The second id is itself worded like a reply, giving "No state of No state of x to remove to
    // remove", which must still count as nothingToRemove. The last two lines are other replies and
    // must give no answer at all.
    const struct {
        std::string line;
        std::optional<ForgetAnswer> answer;
    } cases[] = {
        {forgottenReply("a b"), ForgetAnswer::removed},
        {nothingToForgetReply("No state of x to remove"), ForgetAnswer::nothingToRemove},
        {forgetRefusedReply("p"), ForgetAnswer::jobOpen},
        {"Data accepted\n", std::nullopt},
        {"No active provisioning jobs, sending data impossible\n", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string line = c.line.substr(0, c.line.size() - 1);
        EXPECT_EQ(forgetAnswerOf(line), c.answer) << line;
    }
}

} // namespace
} // namespace morl
