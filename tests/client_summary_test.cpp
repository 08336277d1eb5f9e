/*
 * Checks how the client turns the daemon's reply to a run into counts, events and an exit status.
 * The documents stored before the run and those sent make a plan; a tracker takes that plan, is
 * fed the reply line by line, and is closed with the verdict, which settles the actions no line
 * spoke of. Lines must be fed in the order they came, because a recognised line also tells which
 * silent actions before it are over. A table of runs drives one parameterised test; separate tests
 * cover timing, a failed save, delete lines and exit codes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/planner.h"
#include "client/summary.h"
#include "model/delete_outcome.h"
#include "support/case_name.h"

namespace morl::client {
namespace {

// Reads documents until the text ends or one fails to parse. The error is not reported, so a typo
// in a case's text shows up as missing documents and wrong counts.
std::vector<Document> read(const std::string& text) {
    std::vector<Document> docs;
    DocumentReader reader(text);
    for (;;) {
        Result<std::optional<Document>> next = reader.read();
        if (!next || !next.value())
            return docs;
        // Stored and sent documents are hashed in the same way, so equal text on both sides gives
        // equal hashes and an added v: 2 gives a different one.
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
    // The blank after the colon decides: "Entity unchanged: " is recognised with an empty id,
    // "Entity unchanged:a" is plain text. An id may itself hold blanks, as a b does. "create a" is
    // text too, so a silent create has to be worked out from the plan.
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
    // A failed run still has a verdict, with ok false. That differs from having no verdict, which
    // is what the same words give without their [morl] prefix.
    EXPECT_FALSE(verdictOf("[morl] Provisioning failed: exit status 1")->ok);
    EXPECT_FALSE(verdictOf("Provisioning succeeded for web").has_value());
}

// One row of the table: what the state held, what is sent, what the daemon replied, and what the
// summary must then say. The verdict line is not in reply because the test passes ok to the
// tracker's finish instead.
struct RunCase {
    const char* name;
    std::string stored;
    std::string incoming;
    std::vector<std::string> reply; // the lines before the verdict
    bool ok;
    // When false, the tracker gets a null plan and cannot know of actions that no line names.
    bool planKnown; // false: the state file could not be read
    std::string counts;
    // This is independent of ok: FatalUpdateAfterDrift fails with nothing counted as done, so it
    // expects false.
    bool changed;
    std::string failed; // "create of c", ...
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter, so a failure
// shows the row's name instead of raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

// Each text ends in a line break so that a separator line can follow it. These strings are built
// at start-up in order of definition, and runs copies them, so they must stay above it.
const std::string a = "{kind: f, id: a}\n", b = "{kind: f, id: b}\n", c = "{kind: f, id: c}\n";
const std::string ab = a + "---\n" + b;
const std::string abc = ab + "---\n" + c;
const std::string blocking = "{kind: f, id: a, annotations: {blocks: [b]}}\n";

// In ChangedRemovedAndDrift, a changed, c is not sent and b drifted: one update, one delete, one
// repair. The same drift line in BlocksUpdateIsNoDrift counts as an update, since a blocks b. A
// triggered update moves b from unchanged to updated rather than counting it twice, and if it
// fails, b counts as failed alone. Deletes run first: FatalCreateAfterDeletesAndACompare counts
// those of c and b although no line mentions them.
const RunCase runs[] = {
    {"FirstJob",
     "",
     ab,
     {"create a", "create b"},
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
     "0 created, 0 updated, 0 deleted, 2 unchanged, 0 repaired, 0 skipped, 0 failed",
     false,
     ""},
    {"ChangedRemovedAndDrift",
     abc,
     "{kind: f, id: a, v: 2}\n---\n" + b,
     {"Entity changed on the target system, running update for b"},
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
     "0 created, 1 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 0 failed",
     true,
     ""},
    {"TriggeredUpdateOfAnUnchangedEntity",
     ab,
     "{kind: f, id: a, v: 2, annotations: {triggers: [b]}}\n---\n" + b,
     {"Entity unchanged: b", "Triggering update of b defined by dependencies"},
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
     {"Entity unchanged: a", "Skipping zzz due to dependencies",
      "Create of entity zzz failed; the run stops here"},
     true,
     true,
     "2 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 0 failed",
     true,
     ""},
    // Each delete's kind says what became of its entity; the deletes run last stored first.
    {"DeletesCountByTheirOutcomeLines",
     abc + "---\n{kind: f, id: d}\n",
     "",
     {"f /srv/d: removed (and its parent)", "f /srv/c: kept: not empty", "f /srv/b: already gone",
      "g /srv/a: removed"},
     true,
     true,
     "0 created, 0 updated, 2 deleted, 1 kept, 1 already gone, 0 unchanged, 0 repaired, 0 "
     "skipped, 0 failed",
     true,
     ""},
    {"OnlyKeptAndGoneIsNoChange",
     ab,
     "",
     {"f /b: kept: in use", "f /a: already gone"},
     true,
     true,
     "0 created, 0 updated, 0 deleted, 1 kept, 1 already gone, 0 unchanged, 0 repaired, 0 "
     "skipped, 0 failed",
     false,
     ""},
    // A blocking failure: the run goes on; the blocked document is skipped.
    {"BlockingFailureCompletes",
     "",
     blocking + "---\n" + b + "---\n" + c,
     {"Update of entity a failed; this should block child elements",
      "Entity b is blocked and must be skipped", "Skipping b due to dependencies"},
     false,
     true,
     "1 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 1 skipped, 1 failed",
     true,
     "create of a"},
    // Fatal failures: the daemon's line names the action; what came before it ran, nothing after.
    {"FatalCreateAmongSilentActions",
     "",
     abc,
     {"create a", "create b", "Create of entity b failed; the run stops here"},
     false,
     true,
     "1 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 1 failed",
     true,
     "create of b"},
    {"FatalDelete",
     abc,
     c,
     {"f /b: removed", "Delete of entity a failed; the run stops here"},
     false,
     true,
     "0 created, 0 updated, 1 deleted, 0 unchanged, 0 repaired, 0 skipped, 1 failed",
     true,
     "delete of a"},
    {"FatalUpdateAfterDrift",
     ab,
     ab,
     {"Entity unchanged: a", "Entity changed on the target system, running update for b",
      "Update of entity b failed; the run stops here"},
     false,
     true,
     "0 created, 0 updated, 0 deleted, 1 unchanged, 0 repaired, 0 skipped, 1 failed",
     false,
     "update of b"},
    {"FatalTriggeredUpdate",
     ab,
     "{kind: f, id: a, v: 2, annotations: {triggers: [b]}}\n---\n" + b,
     {"Entity unchanged: b", "Triggering update of b defined by dependencies",
      "Triggered update of entity b failed; the run stops here"},
     false,
     true,
     "0 created, 1 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 1 failed",
     true,
     "triggered update of b"},
    {"FatalCreateAfterDeletesAndACompare",
     abc,
     a + "---\n{kind: f, id: new}\n",
     {"Entity unchanged: a", "Create of entity new failed; the run stops here"},
     false,
     true,
     "0 created, 0 updated, 2 deleted, 1 unchanged, 0 repaired, 0 skipped, 1 failed",
     true,
     "create of new"},
    // A daemon that does not say which action failed: one left is it, several are unconfirmed.
    {"UnnamedFailureBetweenTwoCompares",
     abc,
     a + "---\n{kind: f, id: b, v: 2}\n---\n" + c,
     {"Entity unchanged: a"},
     false,
     true,
     "0 created, 0 updated, 0 deleted, 1 unchanged, 0 repaired, 0 skipped, 1 failed",
     false,
     "update of b"},
    {"UnnamedFailureAmongSilentActions",
     "",
     abc,
     {"create a", "create b"},
     false,
     true,
     "0 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 1 failed, 2 unconfirmed",
     true,
     ""},
    // Without the state file only the lines that name an entity count, and changes are assumed.
    {"UnreadableStateSuccess",
     "",
     ab,
     {"Entity unchanged: a"},
     true,
     false,
     "0 created, 0 updated, 0 deleted, 1 unchanged, 0 repaired, 0 skipped, 0 failed",
     true,
     ""},
    {"UnreadableStateFatalFailure",
     "",
     ab,
     {"Create of entity b failed; the run stops here"},
     false,
     false,
     "0 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 1 failed",
     true,
     "create of b"},
};

// Owns one run's documents and the plan made from them. docs points into incoming, so incoming
// must not grow after construction, and a copied Job would still point into the original. The
// tests create it before the tracker, which is handed the plan's address, so that it outlives the
// tracker.
struct Job {
    std::vector<Document> stored, incoming;
    std::vector<const Document*> docs;
    Plan plan;

    Job(const std::string& before, const std::string& after)
        : stored(read(before)), incoming(read(after)) {
        for (const Document& doc : incoming)
            docs.push_back(&doc);
        // The plan comes last because it needs docs filled: with docs empty, the stored documents
        // would be planned as deletes.
        plan = makePlan(stored, docs);
    }
};

// Gives the same form as RunCase::failed, such as "triggered update of b". The result is empty
// when no entity is named, which can also happen in a failed run.
std::string failedOf(const RunSummary& summary) {
    if (!summary.failed)
        return "";
    std::string action = actionWord(summary.failed->action);
    return action + " of " + summary.failed->id;
}

// gtest registers the parameterised suite as Runs/Tracker, so the plain tests below can use the
// name Tracker with a different fixture class.
class Tracker : public ::testing::TestWithParam<RunCase> {};

TEST_P(Tracker, CountsEachEntityOnce) {
    const RunCase& r = GetParam();
    Job job(r.stored, r.incoming);
    RunTracker tracker(job.docs, r.planKnown ? &job.plan : nullptr);
    std::vector<EntityEvent> events;
    // One line can yield several events, or none. In FatalCreateAmongSilentActions the failure
    // line for b also closes a as created, while c, which comes after the stop, gets no event.
    for (const std::string& line : r.reply)
        for (EntityEvent& event : tracker.observe(line))
            events.push_back(std::move(event));
    // finish adds the events that no line had settled to the same vector, so the check below sees
    // the whole run.
    RunSummary summary = tracker.finish(r.ok, false, events);
    EXPECT_EQ(summaryText(summary.counts), r.counts);
    EXPECT_EQ(summary.changed, r.changed);
    EXPECT_EQ(failedOf(summary), r.failed);
    // Each action is one event, and an entity that failed is one of them.
    std::size_t failures = 0;
    for (const EntityEvent& event : events)
        failures += event.type == EntityEventType::failed;
    // With a, b and c all silent and no action named, the summary counts 1 failed and 2
    // unconfirmed but cannot say which one failed. No failed event is expected then, although
    // counts.failed is 1.
    EXPECT_EQ(failures, summary.unconfirmed.empty() ? summary.counts.failed : 0u);
}

INSTANTIATE_TEST_SUITE_P(Runs, Tracker, ::testing::ValuesIn(runs), morl::testing::CaseName{});

// Every action is typed once the lines place it, in the run's order, with the seconds between
// the moments the client can place; actions that one line places share their time.
TEST(Tracker, EventsComeInRunOrderWithTheTimeBetweenPlacedLines) {
    // The plan deletes gone, updates a, creates new, compares c, creates t, updates b and,
    // triggered by b, updates t again.
    Job job(abc + "---\n{kind: g, id: gone}\n",
            "{kind: f, id: a, v: 2}\n---\n{kind: f, id: new}\n---\n" + c +
                "---\n{kind: f, id: t}\n---\n{kind: f, id: b, annotations: {triggers: [t]}}\n");
    using Clock = RunTracker::Clock;
    // The moments are counted from a fixed start instead of a real clock, so the expected
    // milliseconds do not depend on the machine's speed.
    Clock::time_point start{};
    auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    RunTracker tracker(job.docs, &job.plan, start);
    std::vector<std::string> seen;
    auto feed = [&](const std::string& line, int ms) {
        // Adding 0.5 before the cast rounds to the nearest millisecond; plain truncation could
        // turn 0.3 seconds into 299.
        for (const EntityEvent& event : tracker.observe(line, at(ms)))
            seen.push_back(
                std::string(eventName(event.type)) + " " + event.id + " " +
                std::to_string(static_cast<int>(event.seconds * 1000 + 0.5)) +
                (event.shared ? " shared" : "") +
                (event.outcome ? std::string(" ") + std::string(outcomeWord(*event.outcome)) : ""));
    };
    feed("g /gone: removed", 100);
    // This output places no action, so a stays open and its time still counts from 100.
    feed("update a: some output", 150);
    // c's compare comes after a and new, so both are over by now. The 300 ms since 100 cannot be
    // divided between them: each gets all 300, marked shared. c stays open because its update is
    // just starting.
    feed("Entity changed on the target system, running update for c", 400);
    // The trigger line ends three actions. c ran from 100 to 600, which gives 500; t and b lie
    // between 400 and 600, so they share 200.
    feed("Triggering update of t defined by dependencies", 600);
    std::vector<EntityEvent> last;
    // No later line ends the triggered update of t, so finish closes it at 700, 100 ms after its
    // trigger line.
    RunSummary summary = tracker.finish(true, false, last, at(700));
    for (const EntityEvent& event : last)
        seen.push_back(std::string(eventName(event.type)) + " " + event.id + " " +
                       std::to_string(static_cast<int>(event.seconds * 1000 + 0.5)));
    const std::vector<std::string> expected = {
        "deleted gone 100 removed",
        // b was stored and is sent again: no delete. a and new end unseen before c's compare.
        "updated a 300 shared",
        "created new 300 shared",
        "repaired c 500 shared", // its compare from 100, its update up to the trigger line
        "created t 200 shared",
        "updated b 200 shared",
        "triggered t 100",
    };
    EXPECT_EQ(seen, expected);
    // Seven events make six counted entities: t is created and then triggered, and counts once, as
    // created.
    EXPECT_EQ(summaryText(summary.counts),
              "2 created, 2 updated, 1 deleted, 0 unchanged, 1 repaired, 0 skipped, 0 failed");
}

// A run whose save failed ran every action: the summary counts them, and no entity failed.
TEST(Tracker, AFailedSaveIsNoEntitysFailure) {
    Job job(c, ab);
    RunTracker tracker(job.docs, &job.plan);
    // These lines are plain text to the tracker, and what observe returns is dropped here, so the
    // three events expected below have to come from finish.
    for (const char* line : {"delete c", "create a", "create b"})
        tracker.observe(line);
    std::vector<EntityEvent> events;
    // The second argument says that the save failed, so finish counts the planned actions as done.
    // With false there, three silent actions would give 1 failed and 2 unconfirmed, as in
    // UnnamedFailureAmongSilentActions.
    RunSummary summary = tracker.finish(false, true, events);
    EXPECT_TRUE(summary.saveFailed);
    EXPECT_FALSE(summary.stopped);
    EXPECT_FALSE(summary.failed);
    EXPECT_EQ(summaryText(summary.counts),
              "2 created, 0 updated, 1 deleted, 0 unchanged, 0 repaired, 0 skipped, 0 failed");
    EXPECT_EQ(events.size(), 3u);
}

// What each delete reports is read back as written, whatever its subject or detail holds.
TEST(DeleteOutcomes, LinesReadBackAsWritten) {
    struct Case {
        std::string kind, subject;
        DeleteOutcome outcome;
        std::string detail;
    };
    // Some subjects and details hold the format's own marks. The detail "not empty: removed
    // (later) or not" must not turn a kept line into a removed one, and a subject may contain a
    // colon and a blank.
    const Case cases[] = {
        {"file", "/etc/x", DeleteOutcome::removed, ""},
        {"directory", "/srv/a b", DeleteOutcome::removed, "and 3 entries"},
        {"service", "web.service", DeleteOutcome::alreadyGone, ""},
        {"directory", "/srv/data", DeleteOutcome::kept, "not empty: removed (later) or not"},
        {"line", "/etc/motd: x", DeleteOutcome::kept, "the line was changed by hand"},
    };
    for (const Case& c : cases) {
        std::string line = deleteOutcomeLine(c.kind, c.subject, c.outcome, c.detail);
        // The line is built with its line end, while the recogniser is given lines without one.
        line.pop_back();
        std::optional<DeleteOutcomeLine> seen = recogniseDeleteOutcome(line);
        ASSERT_TRUE(seen) << line;
        EXPECT_EQ(seen->kind, c.kind) << line;
        EXPECT_EQ(seen->outcome, c.outcome) << line;
        EXPECT_EQ(seen->detail, c.detail) << line;
        // For kept lines the kind, outcome and detail are compared, but not the subject.
        if (c.outcome != DeleteOutcome::kept) {
            EXPECT_EQ(seen->subject, c.subject) << line;
        }
    }
    // Each text misses one part of the format: the kind, the subject, the colon, a known outcome
    // word, the closing bracket, or the reason that kept requires.
    for (const char* text : {"removed", "file : removed", "file /x removed", "file /x: gone",
                             "file /x: removed (", ": kept: x", "file /x: kept"})
        EXPECT_FALSE(recogniseDeleteOutcome(text)) << text;
}

TEST(ExitStatus, UsualAndDetailed) {
    // verdict takes whether the run succeeded and whether it changed something. The usual codes
    // ignore the second. The detailed ones add 2 for changes and 4 for a failure, so a failed run
    // that changed something gives 6.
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
    // Bad input moves from 2 to 1 and an unreachable daemon from 4 to 5, because the detailed
    // verdicts already use 2 and 4. A refusal is 3 in both.
    EXPECT_EQ(detailed.input(), 1);
    EXPECT_EQ(detailed.refused(), 3);
    EXPECT_EQ(detailed.unreachable(), 5);
    // This follows the shell's convention of 128 plus the signal number: signal 2 gives 130.
    EXPECT_EQ(ExitCodes::interrupted(2), 130);
}

} // namespace
} // namespace morl::client
