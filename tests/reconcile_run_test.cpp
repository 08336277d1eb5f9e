// The run against an executor that records instead of spawning: its order, its reply lines,
// what it hands the scripts and what it saves, whatever the scripts answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/reconcile.h"
#include "daemon/script.h"
#include "documents/document.h"
#include "support/case_name.h"
#include "support/memory_reply.h"

namespace morl {
namespace {

// One entry per script the run asked for. runAction pushes it before it looks up the failure, so
// an action that fails is listed too. The contents are copies, because the file entry is erased
// when its staged document is destroyed.
struct Call {
    std::string action;
    std::string id;
    std::string document; // what the new document's file held when the script ran
    // Set only when the action came with an old path, so nullopt (no old document) stays distinct
    // from an old document that is empty.
    std::optional<std::string> old;
};

// An executor kept in memory: a test fills the inputs (stored, the errors, failures, output,
// failStageAt) before the run and reads the records (calls, the times, saved, files) after it.
// Scripts are reduced to a lookup by "action id", so a case decides each outcome without starting
// a process.
class FakeExecutor : public RunExecutor {
public:
    // A staged document: its content lives in the executor's files while the object does.
    class File : public StagedDocument {
    public:
        // Does not enter the path in files; stage() has done that before it makes the object. The
        // reference to the owner means that a File must not outlive its executor.
        File(FakeExecutor& owner, std::string path) : owner_(owner), path_(std::move(path)) {}
        // Erasing here ties the content to the object's life: a document released too early makes
        // contentOf report a failure, and one held too long is still in files after the run.
        ~File() override { owner_.files.erase(path_); }
        std::string_view path() const override { return path_; }

    private:
        FakeExecutor& owner_;
        std::string path_;
    };

    // The stored stream is parsed on each call, so a case states its earlier state as plain text.
    // With an empty string the run starts from no documents, and everything incoming is created.
    Result<StoredDocuments> loadState() override {
        if (loadError)
            return *loadError;
        return storedDocumentsOf(stored);
    }

    // The forms are copied into strings of their own, since the views need not stay valid after
    // the run. They are recorded before the error is returned, so saved tells that a save was
    // attempted, not that it succeeded.
    Result<void> saveState(const std::vector<std::string_view>& forms) override {
        saved.emplace(forms.begin(), forms.end());
        if (saveError)
            return *saveError;
        return {};
    }

    // Joins the pieces into one content, so a separator passed as its own piece ends up in front
    // of the document, as in "---\n" followed by the form.
    Staged stage(std::initializer_list<std::string_view> pieces) override {
        std::string path = "doc" + std::to_string(++staged);
        // The counter has already gone up, so the first staging compares as 1 and the default
        // failStageAt of 0 matches none. A refused staging uses up its number but leaves nothing
        // in files.
        if (staged == failStageAt)
            return Error{"open " + path + ": no space left on device"};
        std::string content;
        for (std::string_view piece : pieces)
            content.append(piece);
        files[path] = content;
        return std::unique_ptr<StagedDocument>(new File(*this, path));
    }

    // Plays the script: notes the time and the documents, writes its output to the reply and then
    // returns the failure listed for this action and id, if any. Output comes before the verdict,
    // so a failing script's lines stand in the reply ahead of what the run says about the failure.
    Result<void> runAction(std::string_view action, const Document& doc, std::string_view newPath,
                           std::string_view oldPath, std::uint64_t triggeredAfter,
                           Reply& res) override {
        // This list, startedAt, calls and endedAt each grow by one in every call, whether it fails
        // or not, so one index means the same action in all four.
        triggeredAfters.push_back(triggeredAfter);
        startedAt.push_back(monotonicMicroseconds());
        Call call{std::string(action), doc.ID, contentOf(newPath), std::nullopt};
        if (!oldPath.empty())
            call.old = contentOf(oldPath);
        calls.push_back(call);
        res.write("script " + call.action + " " + call.id + "\n");
        if (auto more = output.find(call.action + " " + call.id); more != output.end())
            res.write(more->second);
        auto failure = failures.find(call.action + " " + call.id);
        // Taken before the failure is returned, or a failing action would leave endedAt one short
        // and shift the later indices.
        endedAt.push_back(monotonicMicroseconds());
        if (failure != failures.end())
            return Error{failure->second};
        return {};
    }

    std::string contentOf(std::string_view path) {
        auto found = files.find(std::string(path));
        // EXPECT and not ASSERT, because googletest's fatal assertions return without a value and
        // cannot stand in a function that returns one. The empty result lets the run go on after
        // the failure is noted.
        EXPECT_NE(found, files.end()) << "no live document at " << path;
        return found == files.end() ? "" : found->second;
    }

    std::string stored;
    std::optional<Error> loadError;
    std::optional<Error> saveError;
    // An entry holds for each run of that action on that id: "update svc" fails a planned update
    // and a triggered one alike.
    std::map<std::string, std::string> failures; // "action id" -> the script's failure
    std::map<std::string, std::string> output;   // "action id" -> what the script prints more
    int failStageAt = 0;                         // the staging that fails, counted from 1

    std::vector<Call> calls;
    std::vector<std::uint64_t> triggeredAfters; // per action, in calls' order
    std::vector<std::uint64_t> startedAt, endedAt;
    // nullopt when saveState was not called; an empty list when it was called with no documents.
    // The cases whose savedAfterFailure is "" depend on that difference.
    std::optional<std::vector<std::string>> saved;
    std::map<std::string, std::string> files;
    int staged = 0;
};

// The normalised forms of a stream's documents, one after another with no separator, which is the
// shape joined() gives the saved forms. Cases can thus be written in flow style and still be
// compared with what the run saves. An empty stream gives "".
std::string formsOf(const std::string& stream) {
    std::string out;
    DocumentReader reader(stream);
    for (;;) {
        Result<std::optional<Document>> next = reader.read();
        EXPECT_TRUE(next.ok()) << stream;
        // Stops on a decoding error as well as at the end of the stream; the EXPECT above only
        // records the error and does not leave the loop.
        if (!next || !next.value())
            return out;
        out += normalisedForm(*next.value());
    }
}

// The counterpart of formsOf for forms already normalised; it adds no separator either, so that
// the two results can be compared directly.
std::string joined(const std::vector<std::string>& forms) {
    std::string out;
    for (const std::string& form : forms)
        out += form;
    return out;
}

// A run with its log kept off the test's output.
Result<void> runQuietly(RunExecutor& executor, std::string_view data, Reply& reply) {
    ::testing::internal::CaptureStderr();
    // The result is held in a variable so that the capture is ended before returning; googletest
    // allows only one capture of stderr at a time.
    Result<void> result = reconcile(executor, data, reply);
    ::testing::internal::GetCapturedStderr();
    return result;
}

// One run, from the stored and incoming streams to what must come out. error and saved are
// independent: a failure of a document that declares blocks lets the run complete, so such a case
// has an error and still saves the incoming documents.
struct RunCase {
    const char* name;
    std::string stored;
    std::string incoming;
    std::map<std::string, std::string> failures;
    std::string actions; // "action id" per line, in run order
    std::string reply;   // the run's own lines, with the scripts' "script ..." lines
    std::string error;   // empty: the run succeeds
    bool saved;          // whether the incoming documents are saved
    // What a run that a failure ended saves instead, if anything.
    std::optional<std::string> savedAfterFailure = std::nullopt;
};

// googletest finds this by argument-dependent lookup and prints the case's name in messages;
// without it the parameter would be shown as raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

// The order of actions, worked through for TriggersOfActionsRunLastOncePerPrefix: deleting gone
// collects web; same compares as unchanged, so its db is not collected; creating new collects w
// and web. After the last document the collected list is web, w, web. The id web-1 starts with
// each of them and is updated three times, while new starts with none.
const RunCase runCases[] = {
    {"DeletesLastStoredFirstThenNewDocumentsInOrder",
     "{kind: f, id: z}\n---\n{kind: f, id: k}\n---\n{kind: f, id: y}\n",
     "{kind: f, id: k}\n---\n{kind: f, id: n}\n",
     {},
     "delete y\ndelete z\ncompare k\ncreate n\n",
     "script delete y\nscript delete z\nscript compare k\nEntity unchanged: k\nscript create n\n",
     "",
     true},
    {"ChangedDocumentIsUpdated",
     "{kind: f, id: a, x: 1}\n",
     "{kind: f, id: a, x: 2}\n",
     {},
     "update a\n",
     "script update a\n",
     "",
     true},
    {"FailedCompareIsDriftRepairedByAnUpdate",
     "{kind: f, id: a}\n",
     "{kind: f, id: a}\n",
     {{"compare a", "exit status 1"}},
     "compare a\nupdate a\n",
     "script compare a\nEntity changed on the target system, running update for a\n"
     "script update a\n",
     "",
     true},
    {"DeclaredBlocksUpdateAfterEveryCompare",
     "{kind: f, id: a, annotations: {blocks: []}}\n",
     "{kind: f, id: a, annotations: {blocks: []}}\n",
     {},
     "compare a\nupdate a\n",
     "script compare a\nEntity changed on the target system, running update for a\n"
     "script update a\n",
     "",
     true},
    {"TriggersOfActionsRunLastOncePerPrefix",
     "{kind: f, id: gone, annotations: {triggers: [web]}}\n---\n"
     "{kind: f, id: same, annotations: {triggers: [db]}}\n",
     "{kind: f, id: same, annotations: {triggers: [db]}}\n---\n"
     "{kind: f, id: new, annotations: {triggers: [w, web]}}\n---\n{kind: f, id: web-1}\n",
     {},
     "delete gone\ncompare same\ncreate new\ncreate web-1\nupdate web-1\nupdate web-1\n"
     "update web-1\n",
     "script delete gone\nscript compare same\nEntity unchanged: same\nscript create new\n"
     "script create web-1\n"
     "Triggering update of web-1 defined by dependencies\nscript update web-1\n"
     "Triggering update of web-1 defined by dependencies\nscript update web-1\n"
     "Triggering update of web-1 defined by dependencies\nscript update web-1\n",
     "",
     true},
    {"DriftCollectsTheTriggersThePlanCouldNotKnow",
     "{kind: f, id: a, annotations: {triggers: [b]}}\n---\n{kind: f, id: b}\n",
     "{kind: f, id: a, annotations: {triggers: [b]}}\n---\n{kind: f, id: b}\n",
     {{"compare a", "exit status 1"}},
     "compare a\nupdate a\ncompare b\nupdate b\n",
     "script compare a\nEntity changed on the target system, running update for a\n"
     "script update a\nscript compare b\nEntity unchanged: b\n"
     "Triggering update of b defined by dependencies\nscript update b\n",
     "",
     true},
    {"BlockingFailureSkipsWhatItBlocksAndFailsTheCompletedRun",
     "",
     "{kind: f, id: a, annotations: {blocks: [b]}}\n---\n"
     "{kind: f, id: b1, annotations: {triggers: [c]}}\n---\n{kind: f, id: c}\n",
     {{"create a", "exit status 4"}},
     "create a\ncreate c\n",
     "script create a\nUpdate of entity a failed; this should block child elements\n"
     "Entity b1 is blocked and must be skipped\nSkipping b1 due to dependencies\n"
     "script create c\n",
     "exit status 4",
     true},
    {"LaterSuccessKeepsTheLastBlockingFailure",
     "",
     "{kind: f, id: a, annotations: {blocks: [x]}}\n---\n"
     "{kind: f, id: b, annotations: {blocks: [y]}}\n---\n{kind: f, id: c}\n",
     {{"create a", "exit status 4"}, {"create b", "exit status 5"}},
     "create a\ncreate b\ncreate c\n",
     "script create a\nUpdate of entity a failed; this should block child elements\n"
     "script create b\nUpdate of entity b failed; this should block child elements\n"
     "script create c\n",
     "exit status 5",
     true},
    {"FailureWithoutBlocksEndsTheRunSavingWhatItDid",
     "",
     "{kind: f, id: a}\n---\n{kind: f, id: b}\n---\n{kind: f, id: c}\n",
     {{"create b", "exit status 2"}},
     "create a\ncreate b\n",
     "script create a\nscript create b\nCreate of entity b failed; the run stops here\n",
     "exit status 2",
     false,
     "{kind: f, id: a}\n"},
    {"FailedDeleteEndsTheRunBeforeTheNewDocuments",
     "{kind: f, id: x}\n",
     "{kind: f, id: a}\n",
     {{"delete x", "exit status 3"}},
     "delete x\n",
     "script delete x\nDelete of entity x failed; the run stops here\n",
     "exit status 3",
     false},
    {"FailedTriggeredUpdateEndsTheRun",
     "",
     "{kind: f, id: a, annotations: {triggers: [b]}}\n---\n{kind: f, id: b}\n",
     {{"update b", "exit status 6"}},
     "create a\ncreate b\nupdate b\n",
     "script create a\nscript create b\n"
     "Triggering update of b defined by dependencies\nscript update b\n"
     "Triggered update of entity b failed; the run stops here\n",
     "exit status 6",
     false,
     // a caused the failed update: it is not recorded, so the next run makes it (and
     // triggers b) again.
     ""},
    {"FailedTriggeredUpdateKeepsItsCausesToBeDoneAgain",
     "{kind: f, id: gone, annotations: {triggers: [svc]}}\n---\n"
     "{kind: f, id: a, x: 1, annotations: {triggers: [svc]}}\n---\n{kind: f, id: svc}\n",
     "{kind: f, id: a, x: 2, annotations: {triggers: [svc]}}\n---\n{kind: f, id: svc}\n---\n"
     "{kind: f, id: other}\n",
     {{"update svc", "exit status 6"}},
     "delete gone\nupdate a\ncompare svc\ncreate other\nupdate svc\n",
     "script delete gone\nscript update a\nscript compare svc\nEntity unchanged: svc\n"
     "script create other\nTriggering update of svc defined by dependencies\nscript update svc\n"
     "Triggered update of entity svc failed; the run stops here\n",
     "exit status 6",
     false,
     // What caused the restart keeps its stored form; what did not is recorded as done.
     "{kind: f, id: gone, annotations: {triggers: [svc]}}\n---\n"
     "{kind: f, id: a, x: 1, annotations: {triggers: [svc]}}\n---\n{kind: f, id: svc}\n---\n"
     "{kind: f, id: other}\n"},
    {"FailureBeforeTheTriggerPhaseKeepsTheCausesOfItsUpdates",
     "{kind: f, id: a, x: 1, annotations: {triggers: [svc]}}\n---\n{kind: f, id: svc}\n---\n"
     "{kind: f, id: b, x: 1}\n",
     "{kind: f, id: a, x: 2, annotations: {triggers: [svc]}}\n---\n{kind: f, id: svc}\n---\n"
     "{kind: f, id: b, x: 2}\n",
     {{"update b", "exit status 2"}},
     "update a\ncompare svc\nupdate b\n",
     "script update a\nscript compare svc\nEntity unchanged: svc\nscript update b\n"
     "Update of entity b failed; the run stops here\n",
     "exit status 2",
     false,
     // The restart a's change called for never ran: a keeps its stored form, so that the
     // next run updates it and restarts svc.
     "{kind: f, id: a, x: 1, annotations: {triggers: [svc]}}\n---\n{kind: f, id: svc}\n---\n"
     "{kind: f, id: b, x: 1}\n"},
    {"FailedTriggeredUpdateKeepsTheCausesOfThoseDoneBefore",
     "",
     "{kind: f, id: a, annotations: {triggers: [s1]}}\n---\n"
     "{kind: f, id: b, annotations: {triggers: [s2]}}\n---\n{kind: f, id: s1}\n---\n"
     "{kind: f, id: s2}\n",
     {{"update s2", "exit status 6"}},
     "create a\ncreate b\ncreate s1\ncreate s2\nupdate s1\nupdate s2\n",
     "script create a\nscript create b\nscript create s1\nscript create s2\n"
     "Triggering update of s1 defined by dependencies\nscript update s1\n"
     "Triggering update of s2 defined by dependencies\nscript update s2\n"
     "Triggered update of entity s2 failed; the run stops here\n",
     "exit status 6",
     false,
     // s1 was updated after a's change: both are done. b caused the update that failed.
     "{kind: f, id: a, annotations: {triggers: [s1]}}\n---\n{kind: f, id: s1}\n"},
};

// Holds no state: each case builds its own executor and reply, so the cases do not depend on their
// order.
class ReconcileRun : public ::testing::TestWithParam<RunCase> {};

// Runs one row of the table and checks the order of actions, the reply, the error and the saved
// forms separately, so that one wrong part does not hide the others.
TEST_P(ReconcileRun, OrderLinesVerdictAndSave) {
    const RunCase& c = GetParam();
    FakeExecutor executor;
    executor.stored = c.stored;
    executor.failures = c.failures;
    testing::MemoryReply reply;

    Result<void> result = runQuietly(executor, c.incoming, reply);

    std::string actions;
    // Rebuilds the "action id" lines from the calls, which do not include a document that was
    // skipped as blocked, since no script ran for it.
    for (const Call& call : executor.calls)
        actions += call.action + " " + call.id + "\n";
    EXPECT_EQ(actions, c.actions);
    EXPECT_EQ(reply.body, c.reply);
    EXPECT_EQ(result.ok(), c.error.empty());
    if (!result) {
        EXPECT_EQ(result.error().text, c.error);
    }
    // An assertion that ends the test, because the comparisons below dereference saved. It also
    // checks the opposite: a run that failed before changing anything, such as one whose first
    // delete fails, must not save at all.
    ASSERT_EQ(executor.saved.has_value(), c.saved || c.savedAfterFailure.has_value());
    if (c.saved) {
        EXPECT_EQ(joined(*executor.saved), formsOf(c.incoming));
    }
    if (c.savedAfterFailure) {
        // For instance, when a is created and b then fails without blocks, only a's form is
        // expected; c was never reached.
        EXPECT_EQ(joined(*executor.saved), formsOf(*c.savedAfterFailure));
    }
    // The run must have released each staged document by the time it returns, on the failing paths
    // as well.
    EXPECT_TRUE(executor.files.empty()) << "documents left after the run";
}

// The last argument supplies the test names. googletest requires them to be unique within the
// suite and free of spaces and punctuation, so a new row needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Runs, ReconcileRun, ::testing::ValuesIn(runCases),
                         morl::testing::CaseName{});

// Each script gets its document in the run's one stream: the first without a separator, every
// later one after "---"; an update of a changed document gets the stored one as its old
// document, and no other action gets one.
// A triggered update is told when the last action that collected a prefix matching it ended,
// so that a kind can tell whether what it would redo (a restart) already happened after the
// change; every other action is told nothing.
TEST(ReconcileRunDocuments, TriggeredUpdatesAreToldWhenTheirLastCauseEnded) {
    FakeExecutor executor;
    // The prefix c is collected three times, by the delete of gone and the creates of a and b,
    // which gives three updates of c. The x of b matches no id and causes nothing.
    executor.stored = "{kind: f, id: gone, annotations: {triggers: [c]}}\n";
    testing::MemoryReply reply;
    Result<void> result = runQuietly(executor,
                                     "{kind: f, id: a, annotations: {triggers: [c]}}\n---\n"
                                     "{kind: f, id: b, annotations: {triggers: [c, x]}}\n---\n"
                                     "{kind: f, id: c}\n",
                                     reply);
    ASSERT_TRUE(result.ok());
    std::string actions;
    for (const Call& call : executor.calls)
        actions += call.action + " " + call.id + "\n";
    // Fatal on a mismatch, because the loops below index the first seven actions and take
    // positions 2 and 3 to be the creates of b and c.
    ASSERT_EQ(actions, "delete gone\ncreate a\ncreate b\ncreate c\nupdate c\nupdate c\n"
                       "update c\n");
    // The delete and the three creates are planned actions, not triggered ones, so the time they
    // are given is 0.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(executor.triggeredAfters[i], 0u) << actions;
    for (std::size_t i = 4; i < 7; ++i) {
        // All three updates share this bound, including the one that comes from the prefix of
        // gone: what counts is the last matching cause, not the cause of each single update.
        EXPECT_GE(executor.triggeredAfters[i], executor.endedAt[2]) << "after b, the last cause";
        // The upper bound shows that the time was taken when b ended. A time taken later, for
        // example when the triggered updates begin, would fall after the create of c started.
        EXPECT_LE(executor.triggeredAfters[i], executor.startedAt[3]) << "before c was made";
    }
}

// Three actions in one run: the delete of gone stages the first document, then come the update of
// a and the create of n.
TEST(ReconcileRunDocuments, ScriptsReadTheirDocumentsFromOneStream) {
    FakeExecutor executor;
    executor.stored = "{kind: f, id: gone}\n---\n{kind: f, id: a, x: 1}\n";
    testing::MemoryReply reply;
    Result<void> result =
        runQuietly(executor, "{kind: f, id: a, x: 2}\n---\n{kind: f, id: n}\n", reply);
    ASSERT_TRUE(result.ok());

    std::string gone = formsOf("{kind: f, id: gone}\n");
    std::string before = formsOf("{kind: f, id: a, x: 1}\n");
    std::string after = formsOf("{kind: f, id: a, x: 2}\n");
    std::string n = formsOf("{kind: f, id: n}\n");
    ASSERT_EQ(executor.calls.size(), 3u);
    // A delete has no new document, so the stored form takes that place and the old one stays
    // unset.
    EXPECT_EQ(executor.calls[0].document, gone);
    EXPECT_EQ(executor.calls[0].old, std::nullopt);
    EXPECT_EQ(executor.calls[1].document, "---\n" + after);
    // The old document of an update carries the separator too: it is staged after the run's first
    // document, just as the new one is.
    EXPECT_EQ(executor.calls[1].old, "---\n" + before);
    EXPECT_EQ(executor.calls[2].document, "---\n" + n);
    EXPECT_EQ(executor.calls[2].old, std::nullopt);
}

// What is outside the scripts fails the run as a script would: a document that cannot be
// staged fails its action unstarted, a state that cannot be read ends the run at once, one
// that cannot be saved fails a run that otherwise succeeded.
TEST(ReconcileRunFailures, StagingLoadingAndSaving) {
    // The blocks list on a lets the run go on after a fails, so the first part can also see b
    // being skipped.
    const std::string blocking =
        "{kind: f, id: a, annotations: {blocks: [b]}}\n---\n{kind: f, id: b}\n";
    {
        FakeExecutor executor;
        // Refuses the document of a, the first action of the run.
        executor.failStageAt = 1;
        testing::MemoryReply reply;
        Result<void> result = runQuietly(executor, blocking, reply);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text, "open doc1: no space left on device");
        EXPECT_TRUE(executor.calls.empty());
        // No "script" line appears, since runAction was not reached; the rest reads as it would
        // after a failing script.
        EXPECT_EQ(reply.body, "Update of entity a failed; this should block child elements\n"
                              "Entity b is blocked and must be skipped\n"
                              "Skipping b due to dependencies\n");
        // The failure was a blocking one, so the run completed and saved in spite of its error.
        EXPECT_TRUE(executor.saved.has_value());
    }
    {
        FakeExecutor executor;
        executor.loadError = Error{"yaml: bad state"};
        testing::MemoryReply reply;
        Result<void> result = runQuietly(executor, blocking, reply);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text, "yaml: bad state");
        EXPECT_TRUE(executor.calls.empty());
        // Saving after a failed load would replace a state that the run never got to know.
        EXPECT_FALSE(executor.saved.has_value());
    }
    {
        FakeExecutor executor;
        executor.saveError = Error{"rename x.tmp x: read-only file system"};
        testing::MemoryReply reply;
        Result<void> result = runQuietly(executor, "{kind: f, id: a}\n", reply);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text, "rename x.tmp x: read-only file system");
        // The create had already run when the save failed, so the error reports the lost state and
        // not an action left undone.
        EXPECT_EQ(executor.calls.size(), 1u);
    }
}

// The log tells why an action failed: after the failure line, the last 20 lines its script
// printed, each cut to a bounded length; then, for a failed run, "Errors found:".
TEST(ReconcileRunFailures, LogHoldsTheLastOutputLinesOfAFailedAction) {
    // The documents come in the order a, c, b. a fails but declares blocks, so the run goes on; c
    // succeeds; b fails without blocks and ends the run, which puts its lines at the end of the
    // log.
    FakeExecutor executor;
    std::string many;
    for (int i = 1; i <= 30; ++i)
        many += "line " + std::to_string(i) + "\n";
    // With the "script create a" line that runAction writes first, a prints 1 + 30 + 1 = 32 lines,
    // more than the log keeps; the last one is also longer than the log shows.
    executor.output["create a"] = many + std::string(5000, 'z') + "\n";
    executor.output["create b"] = "cannot write /etc/b: read-only file system\n";
    executor.output["create c"] = "no trace of this\n";
    executor.failures = {{"create a", "exit status 3"}, {"create b", "exit status 4"}};
    testing::MemoryReply reply;
    ::testing::internal::CaptureStderr();
    // Calls reconcile directly, because runQuietly would throw away the captured log that this
    // test is about.
    Result<void> result =
        reconcile(executor,
                  "{kind: f, id: a, annotations: {blocks: []}}\n---\n{kind: f, id: c}\n---\n"
                  "{kind: f, id: b}\n",
                  reply);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);

    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        // The loop relies on each log line beginning with a 20-character prefix and ending in a
        // newline.
        lines.push_back(log.substr(at + 20, end - at - 20)); // without the date and time
        at = end + 1;
    }
    std::vector<std::string> expected = {
        "Update of entity a failed; this should block child elements",
        "Last 20 lines of the output of create of a:"};
    for (int i = 12; i <= 30; ++i)
        expected.push_back("> line " + std::to_string(i));
    // Of the 5000 characters the first 1000 are kept, and the mark shows that the line was cut.
    expected.push_back("> " + std::string(1000, 'z') + " [...]");
    auto failure = std::find(lines.begin(), lines.end(), expected[0]);
    ASSERT_NE(failure, lines.end()) << log;
    // Compares one unbroken stretch of the log, so a foreign line between the failure and its
    // output would be noticed.
    EXPECT_EQ(std::vector<std::string>(failure, failure + expected.size()), expected);

    // b printed only two lines, its "script create b" and the extra one, and the heading gives
    // that count instead of 20. The closing error is b's exit status 4, not the earlier 3 of a.
    expected = {"Create of entity b failed; the run stops here",
                "Last 2 lines of the output of create of b:", "> script create b",
                "> cannot write /etc/b: read-only file system", "Errors found: exit status 4"};
    failure = std::find(lines.begin(), lines.end(), expected[0]);
    ASSERT_NE(failure, lines.end()) << log;
    // Compares up to the end of the log, so nothing may follow the "Errors found:" line.
    EXPECT_EQ(std::vector<std::string>(failure, lines.end()), expected);
    EXPECT_EQ(log.find("no trace of this"), std::string::npos) << "a successful action's output";
}

} // namespace
} // namespace morl
