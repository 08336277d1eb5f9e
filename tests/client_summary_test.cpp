#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/planner.h"
#include "client/summary.h"
#include "support/case_name.h"

namespace morl::client {
namespace {

std::vector<Document> read(const std::string& text) {
    std::vector<Document> docs;
    DocumentReader reader(text);
    for (;;) {
        Result<std::optional<Document>> next = reader.read();
        if (!next || !next.value())
            return docs;
        next.value()->Hash = hashDoc(normalisedForm(*next.value()));
        docs.push_back(std::move(*next.value()));
    }
}

TEST(ReplyLines, DaemonLinesAreRecognisedWithTheirIds) {
    struct Case {
        std::string line;
        LineKind kind;
        std::string id;
    };
    const Case cases[] = {
        {"Entity unchanged: web-1", LineKind::unchanged, "web-1"},
        {"Entity changed on the target system, running update for a b", LineKind::drift, "a b"},
        {"Entity x is blocked and must be skipped", LineKind::blocked, "x"},
        {"Skipping x due to dependencies", LineKind::skipped, "x"},
        {"Update of entity db failed; this should block child elements", LineKind::failed, "db"},
        {"Triggering update of app defined by dependencies", LineKind::triggered, "app"},
        {"Entity unchanged: ", LineKind::unchanged, ""},
        {"create a", LineKind::text, ""},
        {"Entity unchanged:a", LineKind::text, ""},
        {"[morl] Provisioning succeeded for web", LineKind::text, ""},
    };
    for (const Case& c : cases) {
        RecognisedLine r = recognise(c.line);
        EXPECT_EQ(r.kind, c.kind) << c.line;
        EXPECT_EQ(r.id, c.id) << c.line;
    }
    EXPECT_EQ(verdictOf("[morl] Provisioning succeeded for web")->message,
              "Provisioning succeeded for web");
    EXPECT_FALSE(verdictOf("[morl] Provisioning failed: exit status 1")->ok);
    EXPECT_FALSE(verdictOf("Provisioning succeeded for web").has_value());
}

struct RunCase {
    const char* name;
    std::string stored;
    std::string incoming;
    std::vector<std::string> reply; // the lines before the verdict
    bool ok;
    std::optional<bool> saved; // nullopt: cannot be seen
    bool planKnown;            // false: the state file could not be read
    std::string counts;
    bool changed;
    std::string failedID;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string a = "{kind: f, id: a}\n", b = "{kind: f, id: b}\n", c = "{kind: f, id: c}\n";
const std::string ab = a + "---\n" + b;
const std::string abc = ab + "---\n" + c;
const std::string blocking = "{kind: f, id: a, annotations: {blocks: [b]}}\n";

const RunCase runs[] = {
    {"FirstJob",
     "",
     ab,
     {"create a", "create b"},
     true,
     true,
     true,
     "2 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 0 failed",
     true,
     ""},
    {"NoChange",
     ab,
     ab,
     {"Entity unchanged: a", "Entity unchanged: b"},
     true,
     true,
     true,
     "0 created, 0 updated, 0 deleted, 2 unchanged, 0 repaired, 0 skipped, 0 failed",
     false,
     ""},
    {"ChangedRemovedAndDrift",
     abc,
     "{kind: f, id: a, v: 2}\n---\n" + b,
     {"Entity changed on the target system, running update for b"},
     true,
     true,
     true,
     "0 created, 1 updated, 1 deleted, 0 unchanged, 1 repaired, 0 skipped, 0 failed",
     true,
     ""},
    {"BlocksUpdateIsNoDrift",
     blocking,
     blocking,
     {"Entity changed on the target system, running update for a"},
     true,
     true,
     true,
     "0 created, 1 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 0 failed",
     true,
     ""},
    {"TriggeredUpdateOfAnUnchangedEntity",
     ab,
     "{kind: f, id: a, v: 2, annotations: {triggers: [b]}}\n---\n" + b,
     {"Entity unchanged: b", "Triggering update of b defined by dependencies"},
     true,
     true,
     true,
     "0 created, 2 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 0 failed",
     true,
     ""},
    // A script that prints a daemon-like line about an id the job did not send, or a compare
    // outcome for a document it creates, does not fool the count.
    {"ScriptLinesThatLookLikeTheDaemons",
     "",
     ab,
     {"Entity unchanged: a", "Skipping zzz due to dependencies"},
     true,
     true,
     true,
     "2 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 0 failed",
     true,
     ""},
    // A blocking failure: the run goes on and saves; the blocked document is skipped.
    {"BlockingFailureCompletes",
     "",
     blocking + "---\n" + b + "---\n" + c,
     {"Update of entity a failed; this should block child elements",
      "Entity b is blocked and must be skipped", "Skipping b due to dependencies"},
     false,
     true,
     true,
     "1 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 1 skipped, 1 failed",
     true,
     ""},
    {"BlockingFailureWithoutAStampCountsAsCompleted",
     "",
     blocking + "---\n" + c,
     {"Update of entity a failed; this should block child elements"},
     false,
     std::nullopt,
     true,
     "1 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 1 failed",
     true,
     ""},
    // Fatal failures: nothing saved; the failing action is told apart when only one is left.
    {"FatalFailureBetweenTwoCompares",
     abc,
     a + "---\n{kind: f, id: b, v: 2}\n---\n" + c,
     {"Entity unchanged: a"},
     false,
     false,
     true,
     "0 created, 0 updated, 0 deleted, 1 unchanged, 0 repaired, 0 skipped, 1 failed",
     false,
     "b"},
    {"FatalFailureOfADelete",
     ab,
     b,
     {},
     false,
     false,
     true,
     "0 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 1 failed",
     false,
     "a"},
    {"FatalFailureOfTheUpdateAfterDrift",
     ab,
     ab,
     {"Entity unchanged: a", "Entity changed on the target system, running update for b"},
     false,
     false,
     true,
     "0 created, 0 updated, 0 deleted, 1 unchanged, 0 repaired, 0 skipped, 1 failed",
     false,
     "b"},
    {"FatalFailureOfATriggeredUpdate",
     ab,
     "{kind: f, id: a, v: 2, annotations: {triggers: [b]}}\n---\n" + b,
     {"Entity unchanged: b", "Triggering update of b defined by dependencies"},
     false,
     false,
     true,
     "0 created, 1 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 1 failed",
     true,
     "b"},
    {"FatalFailureAmongSilentActions",
     "",
     abc,
     {"create a", "create b"},
     false,
     false,
     true,
     "0 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 1 failed, 2 unconfirmed",
     true,
     ""},
    {"FatalFailureAfterDeletesConfirmed",
     abc,
     a + "---\n{kind: f, id: new}\n",
     {"Entity unchanged: a"},
     false,
     false,
     true,
     "0 created, 0 updated, 2 deleted, 1 unchanged, 0 repaired, 0 skipped, 1 failed",
     true,
     "new"},
    // Without the state file only the reply counts, and changes are assumed.
    {"UnreadableStateSuccess",
     "",
     ab,
     {"Entity unchanged: a"},
     true,
     std::nullopt,
     false,
     "0 created, 0 updated, 0 deleted, 1 unchanged, 0 repaired, 0 skipped, 0 failed",
     true,
     ""},
    {"UnreadableStateFatalFailure",
     "",
     ab,
     {},
     false,
     std::nullopt,
     false,
     "0 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 1 failed",
     true,
     ""},
};

class Tracker : public ::testing::TestWithParam<RunCase> {};

TEST_P(Tracker, CountsEachEntityOnce) {
    const RunCase& r = GetParam();
    std::vector<Document> stored = read(r.stored), incoming = read(r.incoming);
    std::vector<const Document*> docs;
    for (const Document& doc : incoming)
        docs.push_back(&doc);
    Plan plan = makePlan(stored, docs);
    RunTracker tracker(docs, r.planKnown ? &plan : nullptr);
    for (const std::string& line : r.reply)
        tracker.observe(line);
    RunSummary summary = tracker.finish(r.ok, r.saved);
    EXPECT_EQ(summaryText(summary.counts), r.counts);
    EXPECT_EQ(summary.changed, r.changed);
    EXPECT_EQ(summary.failedID, r.failedID);
    // A failure the reply shows no blocking failure line for stopped the run.
    bool blockingLine = false;
    for (const std::string& line : r.reply)
        blockingLine = blockingLine || recognise(line).kind == LineKind::failed;
    EXPECT_EQ(summary.stopped, !r.ok && !r.saved.value_or(blockingLine));
}

INSTANTIATE_TEST_SUITE_P(Runs, Tracker, ::testing::ValuesIn(runs), morl::testing::CaseName{});

// A run whose save failed ran every action: the summary counts them, and no entity failed.
TEST(Tracker, AFailedSaveIsNoEntitysFailure) {
    std::vector<Document> stored = read(c), incoming = read(ab);
    std::vector<const Document*> docs;
    for (const Document& doc : incoming)
        docs.push_back(&doc);
    Plan plan = makePlan(stored, docs);
    RunTracker tracker(docs, &plan);
    for (const char* line : {"delete c", "create a", "create b"})
        tracker.observe(line);
    RunSummary summary = tracker.finish(false, false, true);
    EXPECT_TRUE(summary.saveFailed);
    EXPECT_FALSE(summary.stopped);
    EXPECT_EQ(summary.failedID, "");
    EXPECT_EQ(summaryText(summary.counts),
              "2 created, 0 updated, 1 deleted, 0 unchanged, 0 repaired, 0 skipped, 0 failed");
    // Without the save failure, the same reply reads as a run stopped by an action.
    RunSummary stopped = tracker.finish(false, false, false);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.counts.failed, 1u);
}

TEST(ExitStatus, UsualAndDetailed) {
    ExitCodes usual{false}, detailed{true};
    EXPECT_EQ(usual.verdict(true, false), 0);
    EXPECT_EQ(usual.verdict(true, true), 0);
    EXPECT_EQ(usual.verdict(false, true), 1);
    EXPECT_EQ(usual.input(), 2);
    EXPECT_EQ(usual.refused(), 3);
    EXPECT_EQ(usual.unreachable(), 4);
    EXPECT_EQ(detailed.verdict(true, false), 0);
    EXPECT_EQ(detailed.verdict(true, true), 2);
    EXPECT_EQ(detailed.verdict(false, false), 4);
    EXPECT_EQ(detailed.verdict(false, true), 6);
    EXPECT_EQ(detailed.input(), 1);
    EXPECT_EQ(detailed.refused(), 3);
    EXPECT_EQ(detailed.unreachable(), 5);
    EXPECT_EQ(ExitCodes::interrupted(2), 130);
}

} // namespace
} // namespace morl::client
