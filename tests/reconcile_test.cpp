#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/reconcile.h"
#include "daemon/tempdoc.h"
#include "documents/document.h"
#include "state/paths.h"
#include "state/state.h"
#include "support/case_name.h"
#include "support/memory_reply.h"
#include "support/temp_dir.h"

namespace morl {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// One entity document of the recording kind, annotations in flow style.
std::string doc(const std::string& id, const std::string& annotations = "",
                const std::string& extra = "", const std::string& kind = "rec") {
    std::string text = "kind: " + kind + "\nid: " + id + "\n";
    if (!annotations.empty())
        text += "annotations: " + annotations + "\n";
    return text + extra;
}

// Documents joined into one stream, as a job's buffer holds them.
std::string docs(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : "---\n") + parts[i];
    return text;
}

std::vector<Document> readAll(const std::string& text) {
    std::vector<Document> result;
    DocumentReader reader(text);
    for (;;) {
        auto next = reader.read();
        if (!next || !next.value())
            return result;
        result.push_back(std::move(*next.value()));
    }
}

std::string normalised(const std::string& text) {
    return normalisedForm(readAll(text).at(0));
}

// What a state file holds after saving the documents of text.
std::string stateStream(const std::string& text) {
    std::string sink;
    StreamWriter writer(sink);
    for (const Document& d : readAll(text))
        writer.write(d);
    return sink;
}

// A reply that also notes how much of the log had been written when each piece of the body
// arrived, so a test can tell that a line was logged before it was replied.
class ProbeReply : public testing::MemoryReply {
public:
    void write(std::string_view bytes) override {
        struct stat st {};
        ::fstat(STDERR_FILENO, &st);
        writes.emplace_back(std::string(bytes), static_cast<std::size_t>(st.st_size));
        MemoryReply::write(bytes);
    }
    std::vector<std::pair<std::string, std::size_t>> writes;
};

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The lines the run itself writes to the reply (script output is everything else).
bool isRunLine(std::string_view line) {
    for (std::string_view start :
         {"Entity ", "Skipping ", "Update of entity ", "Triggering update of ", "Create of entity ",
          "Delete of entity ", "Triggered update of entity "})
        if (line.starts_with(start))
            return true;
    return false;
}

class ReconcileTest : public ::testing::Test {
protected:
    void SetUp() override {
        entities_ = root() / "entities";
        seen_ = root() / "seen";
        tmp_ = root() / "tmp";
        fs::create_directories(entities_);
        fs::create_directories(seen_);
        fs::create_directories(tmp_);
        writeFile(root() / "machine-id", "testmachine\n");
        stateFile_ = root() / "state" / "testmachine" / "proj.yaml";

        paths_.socketPath = (root() / "morl.sock").string();
        paths_.entitiesDir = entities_.string() + "/";
        paths_.stateDir = (root() / "state").string() + "/";
        paths_.machineIDFile = (root() / "machine-id").string();
        setTmpdir(tmp_.string());

        writeRecorder("rec", "");
        writeRecorder("rec2", "rec2: ");
        writeRecorder("quiet", "", false);
    }

    void setTmpdir(const std::string& dir) { tmpdir_ = dir; }

    // What the end handler gives a run of project "proj" working in the test's root.
    RunInputs inputs() const { return RunInputs{paths_, project_, root_.path(), tmpdir_}; }

    // An entity script that records each action (its documents go to seen/doc.N and
    // seen/old.N, N counting the actions of the test), prints label, action and id, and exits
    // with the status written in seen/fail.<action>.<id> when that file exists. Scripts get no
    // PATH, so every program is named by its full path.
    void writeRecorder(const std::string& kind, const std::string& label, bool speaks = true) {
        std::string script = "#!/bin/sh\n"
                             "d='" +
                             seen_.string() +
                             "'\n"
                             "echo \"$1 $2\" >> \"$d/actions\"\n"
                             "n=0\n"
                             "while read -r line; do n=$((n+1)); done < \"$d/actions\"\n"
                             "/bin/cp \"$MORL_DOCUMENT\" \"$d/doc.$n\" || echo 'no document'\n"
                             "if [ -n \"$MORL_OLD_DOCUMENT\" ]; then\n"
                             "    /bin/cp \"$MORL_OLD_DOCUMENT\" \"$d/old.$n\"\n"
                             "fi\n";
        if (speaks)
            script += "echo \"" + label + "$1 $2\"\n";
        script += "if [ -e \"$d/fail.$1.$2\" ]; then read -r code < \"$d/fail.$1.$2\"; "
                  "exit \"$code\"; fi\n"
                  "exit 0\n";
        fs::path path = entities_ / kind;
        writeFile(path, script);
        fs::permissions(path, fs::perms::owner_all);
    }

    void failOn(const std::string& action, const std::string& id, int status) {
        writeFile(seen_ / ("fail." + action + "." + id), std::to_string(status) + "\n");
    }

    std::vector<std::string> actions() {
        std::vector<std::string> lines;
        std::istringstream in(readFile(seen_ / "actions").value_or(""));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::optional<std::string> seenFile(const std::string& name) { return readFile(seen_ / name); }

    // One run as the end handler makes it: job lock held, a fresh reply. The log goes to
    // log_. Every run, whichever way it ends, must leave no temporary document behind and
    // must log each of its reply lines before replying it.
    Result<void> run(const std::string& data) {
        reply_ = ProbeReply();
        ::testing::internal::CaptureStderr();
        Result<void> result = reconcileNow(data);
        log_ = ::testing::internal::GetCapturedStderr();

        std::error_code ec;
        if (fs::is_directory(tmp_, ec)) {
            EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary documents left in " << tmp_;
        }
        expectLoggedBeforeReplied();
        return result;
    }

    // The run as the end handler starts it, for this test's project; its failure, if any.
    Result<void> reconcileNow(const std::string& data) { return reconcile(inputs(), data, reply_); }

    void expectLoggedBeforeReplied() {
        std::map<std::string, std::size_t> replied;
        for (const auto& [bytes, logSize] : reply_.writes) {
            if (!isRunLine(bytes))
                continue;
            std::size_t nth = ++replied[bytes];
            std::string_view logged(log_.data(), std::min(logSize, log_.size()));
            std::string unit = bytes;
            if (unit.starts_with("Update of entity "))
                unit.replace(0, 17, "Update of unit ");
            EXPECT_GE(occurrences(logged, bytes) + occurrences(logged, unit), nth)
                << "replied before it was logged: " << bytes;
        }
    }

    fs::path root() const { return root_.path(); }

    testing::TempDir root_;
    fs::path entities_, seen_, tmp_, stateFile_;
    Paths paths_;
    const std::string project_ = "proj";
    std::string tmpdir_; // where the run's temporary documents go
    ProbeReply reply_;
    std::string log_;
};

// The whole life of a project across two runs: creates, then a delete, a compare that finds
// nothing, an update with the previous document, a create and a compare that finds drift.
TEST_F(ReconcileTest, CreatesThenDeletesComparesAndUpdatesAcrossTwoRuns) {
    std::string a = doc("a"), b1 = doc("b", "", "x: 1\n"), c = doc("c"), e = doc("e");
    std::string first = docs({a, b1, c, e});
    ASSERT_TRUE(run(first));
    EXPECT_EQ(reply_.body, "create a\ncreate b\ncreate c\ncreate e\n");
    EXPECT_EQ(readFile(stateFile_), stateStream(first));
    // The first document a run serialises has no separator; every later one begins with it.
    EXPECT_EQ(seenFile("doc.1"), normalised(a));
    EXPECT_EQ(seenFile("doc.2"), "---\n" + normalised(b1));
    EXPECT_EQ(seenFile("doc.4"), "---\n" + normalised(e));
    for (const char* none : {"old.1", "old.2", "old.3", "old.4"})
        EXPECT_EQ(seenFile(none), std::nullopt) << none;

    std::string b2 = doc("b", "", "x: 2\n"), d = doc("d");
    failOn("compare", "e", 1);
    std::string second = docs({a, b2, d, e});
    ASSERT_TRUE(run(second));
    EXPECT_EQ(reply_.body, "delete c\n"
                           "compare a\n"
                           "Entity unchanged: a\n"
                           "update b\n"
                           "create d\n"
                           "compare e\n"
                           "Entity changed on the target system, running update for e\n"
                           "update e\n");
    EXPECT_EQ(readFile(stateFile_), stateStream(second));
    EXPECT_EQ(actions(), (std::vector<std::string>{"create a", "create b", "create c", "create e",
                                                   "delete c", "compare a", "update b", "create d",
                                                   "compare e", "update e"}));
    // A delete receives the stored document in the place of the new one, and no previous one;
    // being the first document of the run, it has no separator.
    EXPECT_EQ(seenFile("doc.5"), normalised(c));
    EXPECT_EQ(seenFile("old.5"), std::nullopt);
    EXPECT_EQ(seenFile("doc.6"), "---\n" + normalised(a));
    // The update with the previous document gets both, each beginning with the separator.
    EXPECT_EQ(seenFile("doc.7"), "---\n" + normalised(b2));
    EXPECT_EQ(seenFile("old.7"), "---\n" + normalised(b1));
    // The update after drift has no previous document.
    EXPECT_EQ(seenFile("doc.10"), "---\n" + normalised(e));
    EXPECT_EQ(seenFile("old.10"), std::nullopt);
}

// A run that deletes one document and creates another: the deleted document's file has no
// separator, the created one's begins with it.
TEST_F(ReconcileTest, FirstSerialisedDocumentOfEachRunHasNoSeparator) {
    ASSERT_TRUE(run(doc("old")));
    EXPECT_EQ(seenFile("doc.1"), normalised(doc("old")));
    ASSERT_TRUE(run(doc("new")));
    EXPECT_EQ(reply_.body, "delete old\ncreate new\n");
    EXPECT_EQ(seenFile("doc.2"), normalised(doc("old")));
    EXPECT_EQ(seenFile("doc.3"), "---\n" + normalised(doc("new")));
}

// The run keeps each document's normalised form and writes it into every temporary document
// and the save; a stored document that the state file holds as saved is a place in that file,
// any other one a form of its own. Scripts and the next state file must see normalised forms
// either way, and an unchanged document stored by hand is compared, not updated.
TEST_F(ReconcileTest, StoredDocumentsInAnyFormReachScriptsNormalised) {
    std::string a = doc("a", "{triggers: []}"), b1 = doc("b", "", "x: 1\n"),
                b2 = doc("b", "", "x: 2\n"), c = doc("c"), d = doc("d", "", "y: [1, 2]\n");
    // b1 as saved; c and a by hand; d as saved again, after them.
    fs::create_directories(stateFile_.parent_path());
    writeFile(stateFile_, normalised(b1) +
                              "---\n# by hand\nid: c\nkind: rec\n---\n"
                              "annotations: {triggers: []}\nid: a\nkind: rec\n---\n" +
                              normalised(d));
    std::string data = docs({a, b2, d});

    ASSERT_TRUE(run(data));
    EXPECT_EQ(reply_.body, "delete c\n"
                           "compare a\nEntity unchanged: a\n"
                           "update b\n"
                           "compare d\nEntity unchanged: d\n");
    EXPECT_EQ(seenFile("doc.1"), normalised(c));
    EXPECT_EQ(seenFile("doc.2"), "---\n" + normalised(a));
    EXPECT_EQ(seenFile("doc.3"), "---\n" + normalised(b2));
    EXPECT_EQ(seenFile("old.3"), "---\n" + normalised(b1));
    EXPECT_EQ(seenFile("doc.4"), "---\n" + normalised(d));
    EXPECT_EQ(readFile(stateFile_), stateStream(data));

    // The same data again: every form now a place in the file the first run saved.
    ASSERT_TRUE(run(data));
    EXPECT_EQ(reply_.body, "compare a\nEntity unchanged: a\n"
                           "compare b\nEntity unchanged: b\n"
                           "compare d\nEntity unchanged: d\n");
    EXPECT_EQ(seenFile("doc.5"), normalised(a));
    EXPECT_EQ(seenFile("doc.6"), "---\n" + normalised(b2));
    EXPECT_EQ(seenFile("doc.7"), "---\n" + normalised(d));
    EXPECT_EQ(readFile(stateFile_), stateStream(data));
}

// A state file that saveState wrote, read back by runs: unchanged documents (one of them
// bigger than what a save gathers for one write) share their forms with the file, a changed
// one is updated with its stored form, and what each run saves is byte for byte the stream
// of its documents.
TEST_F(ReconcileTest, StateSavedBySaveStateRunsAndSavesTheSameBytes) {
    std::string big = doc("big", "", "text: " + std::string(3 << 20, 'z') + "\n");
    std::string a = doc("a", "{triggers: []}", "list: [1, {k: v}]\n"), b1 = doc("b", "", "x: 1\n"),
                b2 = doc("b", "", "x: 2\n");
    std::string first = docs({a, big, b1});
    ASSERT_TRUE(saveState(paths_, project_, readAll(first)));
    ASSERT_EQ(readFile(stateFile_), stateStream(first));

    // Unchanged: every document compared, the file saved again as it was.
    ASSERT_TRUE(run(first));
    EXPECT_EQ(reply_.body, "compare a\nEntity unchanged: a\n"
                           "compare big\nEntity unchanged: big\n"
                           "compare b\nEntity unchanged: b\n");
    EXPECT_EQ(seenFile("doc.1"), normalised(a));
    EXPECT_TRUE(seenFile("doc.2") == "---\n" + normalised(big)) << "big document differs";
    EXPECT_EQ(seenFile("doc.3"), "---\n" + normalised(b1));
    EXPECT_TRUE(readFile(stateFile_) == stateStream(first)) << "state file differs";

    // One changed, the big one gone: an update beside the stored form, then the delete.
    std::string second = docs({b2, a});
    ASSERT_TRUE(run(second));
    EXPECT_EQ(reply_.body, "delete big\nupdate b\ncompare a\nEntity unchanged: a\n");
    EXPECT_TRUE(seenFile("doc.4") == normalised(big)) << "deleted document differs";
    EXPECT_EQ(seenFile("doc.5"), "---\n" + normalised(b2));
    EXPECT_EQ(seenFile("old.5"), "---\n" + normalised(b1));
    EXPECT_EQ(seenFile("doc.6"), "---\n" + normalised(a));
    EXPECT_EQ(readFile(stateFile_), stateStream(second));
}

// One run examined, optionally after a first run of the same project whose outcome is not.
// Failures (an action on an id exiting with a status) hold for both runs.
struct RunCase {
    const char* name;
    std::optional<std::string> first; // data of a first run, when there is one
    std::string data;
    std::vector<std::tuple<std::string, std::string, int>> failures;
    std::string reply;
    std::string error; // "" for success; "{entities}" stands for the entities directory
    bool saved;        // whether the run saves data as the new state
    bool errorIsPrefix = false;
    // What a run that a failure ended saves instead: the documents the machine now holds.
    std::optional<std::string> savedAfterFailure = std::nullopt;
};

std::ostream& operator<<(std::ostream& out, const RunCase& c) {
    return out << c.name;
}

class ReconcileRunTest : public ReconcileTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(ReconcileRunTest, RepliesReturnsAndSaves) {
    const RunCase& c = GetParam();
    for (const auto& [action, id, status] : c.failures)
        failOn(action, id, status);
    if (c.first) [[maybe_unused]]
        Result<void> first = run(*c.first); // the state the case starts from
    std::optional<std::string> before = readFile(stateFile_);

    Result<void> result = run(c.data);

    EXPECT_EQ(reply_.body, c.reply);
    std::string error = c.error;
    if (auto at = error.find("{entities}"); at != std::string::npos)
        error.replace(at, 10, entities_.string() + "/");
    if (error.empty()) {
        EXPECT_TRUE(result) << result.error().text;
    } else if (result) {
        ADD_FAILURE() << "run succeeded, expected " << error;
    } else if (c.errorIsPrefix) {
        EXPECT_TRUE(result.error().text.starts_with(error)) << result.error().text;
    } else {
        EXPECT_EQ(result.error().text, error);
    }

    if (c.saved)
        EXPECT_EQ(readFile(stateFile_), stateStream(c.data));
    else if (c.savedAfterFailure)
        EXPECT_EQ(readFile(stateFile_), stateStream(*c.savedAfterFailure));
    else
        EXPECT_EQ(readFile(stateFile_), before) << "state file changed";
    EXPECT_EQ(occurrences(log_, "Reconciliation loop ended"), c.saved ? 1u : 0u);
    // Every failed run, whichever way it failed, logs its error once.
    if (!result)
        EXPECT_EQ(occurrences(log_, "Errors found: " + result.error().text + "\n"), 1u) << log_;
    else
        EXPECT_EQ(occurrences(log_, "Errors found: "), 0u) << log_;
}

const std::string trig = " defined by dependencies\n";
const std::string blockLine = " failed; this should block child elements\n";
const std::string stops = " failed; the run stops here\n";

INSTANTIATE_TEST_SUITE_P(
    Triggers, ReconcileRunTest,
    ::testing::Values(
        RunCase{"DuplicatePrefixUpdatesTwice",
                std::nullopt,
                docs({doc("x", "{triggers: [t, t]}"), doc("t1"), doc("other")}),
                {},
                "create x\ncreate t1\ncreate other\n"
                "Triggering update of t1" +
                    trig +
                    "update t1\n"
                    "Triggering update of t1" +
                    trig + "update t1\n",
                "",
                true},
        RunCase{"TwoMatchingPrefixesUpdateTwice",
                std::nullopt,
                docs({doc("x", "{triggers: [a, ab, b]}"), doc("abc")}),
                {},
                "create x\ncreate abc\n"
                "Triggering update of abc" +
                    trig +
                    "update abc\n"
                    "Triggering update of abc" +
                    trig + "update abc\n",
                "",
                true},
        RunCase{"EmptyPrefixMatchesEveryDocument",
                std::nullopt,
                docs({doc("x", "{triggers: ['']}"), doc("y")}),
                {},
                "create x\ncreate y\n"
                "Triggering update of x" +
                    trig +
                    "update x\n"
                    "Triggering update of y" +
                    trig + "update y\n",
                "",
                true},
        RunCase{"DocumentsInOrderThenPrefixesInOrder",
                std::nullopt,
                docs({doc("x", "{triggers: [b, a]}"), doc("a1"), doc("b1")}),
                {},
                "create x\ncreate a1\ncreate b1\n"
                "Triggering update of a1" +
                    trig +
                    "update a1\n"
                    "Triggering update of b1" +
                    trig + "update b1\n",
                "",
                true},
        RunCase{"DocumentMatchingItsOwnPrefix",
                std::nullopt,
                doc("self", "{triggers: [se]}"),
                {},
                "create self\nTriggering update of self" + trig + "update self\n",
                "",
                true},
        RunCase{"DeletedDocumentsTriggersCount",
                docs({doc("gone", "{triggers: [k]}"), doc("k1")}),
                doc("k1"),
                {},
                "delete gone\ncompare k1\nEntity unchanged: k1\n"
                "Triggering update of k1" +
                    trig + "update k1\n",
                "",
                true},
        RunCase{"UnchangedDocumentCollectsNoTriggers",
                doc("u", "{triggers: [k]}"),
                docs({doc("u", "{triggers: [k]}"), doc("k1")}),
                {},
                "compare u\nEntity unchanged: u\ncreate k1\n",
                "",
                true},
        RunCase{"SkippedDocumentIsStillTriggered",
                std::nullopt,
                docs({doc("p", "{blocks: [c]}"), doc("c1"), doc("z", "{triggers: [c]}")}),
                {{"create", "p", 3}},
                "create p\nUpdate of entity p" + blockLine +
                    "Entity c1 is blocked and must be skipped\nSkipping c1 due to dependencies\n"
                    "create z\nTriggering update of c1" +
                    trig + "update c1\n",
                "exit status 3",
                true},
        RunCase{"SkippedDocumentCollectsNoTriggers",
                std::nullopt,
                docs({doc("p", "{blocks: [c]}"), doc("c1", "{triggers: [z]}"), doc("z")}),
                {{"create", "p", 3}},
                "create p\nUpdate of entity p" + blockLine +
                    "Entity c1 is blocked and must be skipped\nSkipping c1 due to dependencies\n"
                    "create z\n",
                "exit status 3",
                true},
        RunCase{"NoPrefixOutlivesARunThatEndedEarly",
                docs({doc("q", "{triggers: [x], blocks: [x]}"), doc("z")}),
                doc("x1"),
                {{"create", "q", 3}, {"create", "z", 4}},
                "create x1\n",
                "",
                true}),
    testing::CaseName{});

INSTANTIATE_TEST_SUITE_P(
    Blocks, ReconcileRunTest,
    ::testing::Values(
        RunCase{"EmptyListDeclaresBlocks",
                std::nullopt,
                docs({doc("e", "{blocks: []}"), doc("f")}),
                {{"create", "e", 3}},
                "create e\nUpdate of entity e" + blockLine + "create f\n",
                "exit status 3",
                true},
        RunCase{"MissingListIsFatal",
                std::nullopt,
                docs({doc("e", "{triggers: [f]}"), doc("f")}),
                {{"create", "e", 3}},
                "create e\nCreate of entity e" + stops,
                "exit status 3",
                false},
        RunCase{"NullListIsFatal",
                std::nullopt,
                docs({doc("e", "{blocks: null}"), doc("f")}),
                {{"create", "e", 3}},
                "create e\nCreate of entity e" + stops,
                "exit status 3",
                false},
        RunCase{"PrefixAffectsOnlyLaterDocuments",
                std::nullopt,
                docs({doc("b1"), doc("a", "{blocks: [b]}"), doc("b2"), doc("c")}),
                {{"create", "a", 3}},
                "create b1\ncreate a\nUpdate of entity a" + blockLine +
                    "Entity b2 is blocked and must be skipped\nSkipping b2 due to dependencies\n"
                    "create c\n",
                "exit status 3",
                true},
        RunCase{"SkippedUnchangedDocumentIsNotCompared",
                docs({doc("a", "{blocks: [u]}"), doc("u")}),
                docs({doc("a", "{blocks: [u]}", "x: 1\n"), doc("u")}),
                {{"update", "a", 3}},
                "update a\nUpdate of entity a" + blockLine +
                    "Entity u is blocked and must be skipped\nSkipping u due to dependencies\n",
                "exit status 3",
                true},
        RunCase{"OneBlockedLineForSeveralMatchingPrefixes",
                std::nullopt,
                docs({doc("a", "{blocks: [m, mm, '']}"), doc("mm1")}),
                {{"create", "a", 3}},
                "create a\nUpdate of entity a" + blockLine +
                    "Entity mm1 is blocked and must be skipped\nSkipping mm1 due to dependencies\n",
                "exit status 3",
                true},
        RunCase{"EmptyPrefixSkipsEverythingAfter",
                std::nullopt,
                docs({doc("a", "{blocks: ['']}"), doc("b"), doc("c")}),
                {{"create", "a", 3}},
                "create a\nUpdate of entity a" + blockLine +
                    "Entity b is blocked and must be skipped\nSkipping b due to dependencies\n"
                    "Entity c is blocked and must be skipped\nSkipping c due to dependencies\n",
                "exit status 3",
                true},
        RunCase{"UnchangedDocumentDeclaringBlocksIsUpdatedEveryRun",
                doc("k", "{blocks: []}"),
                doc("k", "{blocks: []}"),
                {},
                "compare k\nEntity changed on the target system, running update for k\n"
                "update k\n",
                "",
                true},
        RunCase{"FailedUpdateAfterCompareBlocks",
                docs({doc("k", "{blocks: [n]}"), doc("n")}),
                docs({doc("k", "{blocks: [n]}"), doc("n")}),
                {{"compare", "k", 1}, {"update", "k", 3}},
                "compare k\nEntity changed on the target system, running update for k\n"
                "update k\nUpdate of entity k" +
                    blockLine +
                    "Entity n is blocked and must be skipped\nSkipping n due to dependencies\n",
                "exit status 3",
                true},
        // A blocking failure is never reported as success: the last one is the result even
        // when later documents and triggered updates succeed.
        RunCase{"LastBlockingFailureIsTheResult",
                std::nullopt,
                docs({doc("a", "{blocks: []}"), doc("b", "{blocks: []}"), doc("c")}),
                {{"create", "a", 4}, {"create", "b", 5}},
                "create a\nUpdate of entity a" + blockLine + "create b\nUpdate of entity b" +
                    blockLine + "create c\n",
                "exit status 5",
                true},
        RunCase{"BlockingFailureSurvivesTriggeredUpdates",
                std::nullopt,
                docs({doc("x", "{triggers: [''], blocks: []}"), doc("y")}),
                {{"create", "x", 3}},
                "create x\nUpdate of entity x" + blockLine + "create y\nTriggering update of x" +
                    trig +
                    "update x\n"
                    "Triggering update of y" +
                    trig + "update y\n",
                "exit status 3",
                true}),
    testing::CaseName{});

// Every fatal failure ends the run at once, names the entity, and saves what the machine now
// holds: the stored documents not deleted, then each new document in its new form when its
// action completed, else as stored (or not at all). A run that changed nothing saves nothing.
INSTANTIATE_TEST_SUITE_P(
    Fatal, ReconcileRunTest,
    ::testing::Values(
        RunCase{"FailedDeleteStopsEverything",
                docs({doc("d1"), doc("d2"), doc("d3"), doc("k", "", "x: 1\n")}),
                docs({doc("k", "", "x: 2\n"), doc("n")}),
                {{"delete", "d2", 3}},
                "delete d3\ndelete d2\nDelete of entity d2" + stops,
                "exit status 3",
                false,
                false,
                docs({doc("d1"), doc("d2"), doc("k", "", "x: 1\n")})},
        RunCase{"FailedFirstDeleteChangesNothing",
                docs({doc("d1"), doc("k")}),
                doc("k"),
                {{"delete", "d1", 3}},
                "delete d1\nDelete of entity d1" + stops,
                "exit status 3",
                false},
        RunCase{"FailedCreateWithoutBlocks",
                docs({doc("gone"), doc("k"), doc("u", "", "x: 1\n"), doc("m", "", "x: 1\n")}),
                docs({doc("k"), doc("c"), doc("u", "", "x: 2\n"), doc("n"), doc("m", "", "x: 2\n"),
                      doc("o")}),
                {{"create", "n", 3}},
                "delete gone\ncompare k\nEntity unchanged: k\ncreate c\nupdate u\ncreate n\n"
                "Create of entity n" +
                    stops,
                "exit status 3",
                false,
                false,
                docs({doc("k"), doc("c"), doc("u", "", "x: 2\n"), doc("m", "", "x: 1\n")})},
        RunCase{"FailedUpdateWithPreviousWithoutBlocks",
                doc("k", "", "x: 1\n"),
                docs({doc("k", "", "x: 2\n"), doc("m")}),
                {{"update", "k", 3}},
                "update k\nUpdate of entity k" + stops,
                "exit status 3",
                false},
        RunCase{"FailedUpdateAfterCompareWithoutBlocks",
                docs({doc("k"), doc("m")}),
                docs({doc("j"), doc("k"), doc("m")}),
                {{"compare", "k", 1}, {"update", "k", 3}},
                "create j\ncompare k\nEntity changed on the target system, running update for k\n"
                "update k\nUpdate of entity k" +
                    stops,
                "exit status 3",
                false,
                false,
                docs({doc("j"), doc("k"), doc("m")})},
        RunCase{"FailedBlockingDocumentKeepsItsStoredForm",
                doc("b", "{blocks: []}", "x: 1\n"),
                docs({doc("b", "{blocks: []}", "x: 2\n"), doc("c"), doc("f")}),
                {{"update", "b", 3}, {"create", "f", 4}},
                "update b\nUpdate of entity b" + blockLine +
                    "create c\ncreate f\nCreate of entity f" + stops,
                "exit status 4",
                false,
                false,
                docs({doc("b", "{blocks: []}", "x: 1\n"), doc("c")})},
        RunCase{"FailedTriggeredUpdate",
                doc("k"),
                docs({doc("x", "{triggers: [m, m]}"), doc("m")}),
                {{"update", "m", 3}},
                "delete k\ncreate x\ncreate m\nTriggering update of m" + trig +
                    "update m\nTriggered update of entity m" + stops,
                "exit status 3",
                false,
                false,
                // x caused the failed update: not recorded, so the next run makes it again
                // and triggers m again.
                ""},
        RunCase{"UndecodableData",
                doc("k"),
                "kind: rec\nid: a\n---\nkind: rec\nid: b\nid: c\n",
                {},
                "",
                "yaml: ",
                false,
                true},
        // A data chunk ending with "---" adds an empty document: the empty kind names the
        // entities directory itself, which cannot be started.
        RunCase{"EmptyDocumentCannotBeCreated",
                doc("k"),
                doc("k") + "---\n",
                {},
                "compare k\nEntity unchanged: k\nCreate of entity " + stops,
                "fork/exec {entities}: permission denied",
                false}),
    testing::CaseName{});

INSTANTIATE_TEST_SUITE_P(
    Matching, ReconcileRunTest,
    ::testing::Values(
        RunCase{"NoDataDeletesEverythingLastStoredFirst",
                docs({doc("b"), doc("a"), doc("c")}),
                "",
                {},
                "delete c\ndelete a\ndelete b\n",
                "",
                true},
        RunCase{"NoStateCreatesEverything",
                std::nullopt,
                docs({doc("a"), doc("b")}),
                {},
                "create a\ncreate b\n",
                "",
                true},
        RunCase{"SameIDTwiceIsHandledTwiceAgainstTheFirstStored",
                doc("a", "", "x: 1\n"),
                docs({doc("a", "", "x: 1\n"), doc("a", "", "x: 2\n")}),
                {},
                "compare a\nEntity unchanged: a\nupdate a\n",
                "",
                true},
        RunCase{"StoredTwiceAndGoneIsDeletedTwice",
                docs({doc("a", "", "x: 1\n"), doc("a", "", "x: 2\n")}),
                doc("b"),
                {},
                "delete a\ndelete a\ncreate b\n",
                "",
                true},
        RunCase{"StoredTwiceAndKeptMatchesTheFirst",
                docs({doc("a", "", "x: 1\n"), doc("a", "", "x: 2\n")}),
                doc("a", "", "x: 2\n"),
                {},
                "update a\n",
                "",
                true},
        RunCase{"KindChangeUpdatesWithTheNewKind",
                doc("a"),
                doc("a", "", "", "rec2"),
                {},
                "rec2: update a\n",
                "",
                true},
        RunCase{"IDsMatchByteForByte", doc("a"), doc("A"), {}, "delete a\ncreate A\n", "", true}),
    testing::CaseName{});

// Log lines and reply lines of a run that meets every kind of message, with scripts that print
// nothing, so that everything in the reply is the run's own.
TEST_F(ReconcileTest, LogsEveryStepAndRepliesWithoutFlushing) {
    std::string u = doc("u", "", "", "quiet"), k = doc("k", "{blocks: [n]}", "", "quiet"),
                n = doc("n", "", "", "quiet"), t = doc("t", "{triggers: [u]}", "", "quiet");
    ASSERT_TRUE(run(docs({u, k, n})));
    failOn("compare", "k", 1);
    failOn("update", "k", 3);
    std::string data = docs({u, k, n, t});

    Result<void> result = run(data);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "exit status 3");
    EXPECT_EQ(reply_.body, "Entity unchanged: u\n"
                           "Entity changed on the target system, running update for k\n"
                           "Update of entity k failed; this should block child elements\n"
                           "Entity n is blocked and must be skipped\n"
                           "Skipping n due to dependencies\n"
                           "Triggering update of u defined by dependencies\n");
    EXPECT_TRUE(reply_.flushes.empty()) << "the run flushed its own lines";

    std::vector<std::string> expected = {
        "Reconciliation loop started\n",
        "Processing following data chunk: " + std::to_string(data.size()) +
            " bytes (contents are not logged)\n",
        "Processed u\n",
        "Processed k\n",
        "Processed n\n",
        "Processed t\n",
        "Entity unchanged: u\n",
        "Entity changed on the target system, running update for k\n",
        "Update of unit k failed; this should block child elements\n",
        "Entity n is blocked and must be skipped\n",
        "Skipping n due to dependencies\n",
        "Triggering update of u defined by dependencies\n",
        "Reconciliation loop ended\n",
        "Errors found: exit status 3\n",
    };
    std::size_t at = 0;
    for (const std::string& line : expected) {
        // Each log line stands after its timestamp, as a whole line.
        std::size_t found = log_.find(" " + line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << log_;
        at = found + line.size();
    }
    EXPECT_EQ(occurrences(log_, "Update of entity"), 0u) << log_;
}

TEST_F(ReconcileTest, StateLoadErrorEndsTheRunBeforeAnythingElse) {
    ASSERT_TRUE(run(doc("k")));
    std::string broken = "kind: [unclosed\n";
    writeFile(stateFile_, broken);

    Result<void> result = run(docs({doc("k"), doc("n")}));

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.starts_with("yaml: ")) << result.error().text;
    EXPECT_EQ(occurrences(log_, "state load error: " + result.error().text), 1u) << log_;
    EXPECT_EQ(occurrences(log_, "Processed "), 0u);
    EXPECT_EQ(occurrences(log_, "Reconciliation loop ended"), 0u);
    EXPECT_EQ(reply_.body, "");
    EXPECT_EQ(actions(), std::vector<std::string>{"create k"});
    EXPECT_EQ(readFile(stateFile_), broken);
}

// A state that could not be saved is a failure: logged with its reason, returned when the run
// has no error of its own, and the previous state file stays whole.
TEST_F(ReconcileTest, FailedSaveIsLoggedAndFailsARunThatOtherwiseSucceeded) {
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::tuple<std::string, std::string, int>> failures;
        std::string error; // "" for the save's own error
    };
    const Case cases[] = {
        {"SuccessfulRun", docs({doc("a"), doc("b")}), {}, ""},
        {"RunWithItsOwnError",
         docs({doc("a"), doc("b", "{blocks: []}")}),
         {{"create", "b", 3}},
         "exit status 3"},
    };
    const std::string saveError = "open " + stateFile_.string() + ".tmp: is a directory";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root() / "state");
        fs::remove_all(seen_);
        fs::create_directories(seen_);
        ASSERT_TRUE(run(doc("a")));
        const std::optional<std::string> before = readFile(stateFile_);
        ASSERT_TRUE(before);
        // The temporary state file cannot be written: a directory stands at its path.
        fs::create_directories(stateFile_.string() + ".tmp");
        for (const auto& [action, id, status] : c.failures)
            failOn(action, id, status);

        Result<void> result = run(c.data);

        ASSERT_FALSE(result) << "a run whose state was not saved reported success";
        EXPECT_EQ(result.error().text, c.error.empty() ? saveError : c.error);
        EXPECT_EQ(occurrences(log_, " state save error: " + saveError + "\n"), 1u) << log_;
        EXPECT_EQ(occurrences(log_, "Errors found: " + result.error().text + "\n"), 1u) << log_;
        EXPECT_EQ(readFile(stateFile_), before);
    }
}

TEST_F(ReconcileTest, DecodingErrorKeepsTheDocumentsBeforeItLogged) {
    Result<void> result = run(doc("a") + "---\nkind: rec\nid: b\n---\n- not a mapping\n");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.starts_with("yaml: ")) << result.error().text;
    EXPECT_EQ(occurrences(log_, "Processed a\n"), 1u);
    EXPECT_EQ(occurrences(log_, "Processed b\n"), 1u);
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(readFile(stateFile_), std::nullopt);
}

// A temporary document that cannot be made fails its action exactly as a failing script
// would, and no script is started with a missing or partial document.
struct UnmakeableCase {
    const char* name;
    bool declaresBlocks;
};

std::ostream& operator<<(std::ostream& out, const UnmakeableCase& c) {
    return out << c.name;
}

class UnmakeableTempDocTest : public ReconcileTest,
                              public ::testing::WithParamInterface<UnmakeableCase> {};

TEST_P(UnmakeableTempDocTest, MissingDirectoryFailsTheAction) {
    fs::path missing = root() / "missing";
    setTmpdir(missing.string());
    std::string first = GetParam().declaresBlocks ? doc("a", "{blocks: [b]}") : doc("a");
    std::string data = docs({first, doc("b1")});

    Result<void> result = run(data);

    ASSERT_FALSE(result);
    EXPECT_TRUE(std::regex_match(
        result.error().text,
        std::regex("open " + missing.string() + "/morl[0-9]+: no such file or directory")))
        << result.error().text;
    EXPECT_TRUE(actions().empty()) << "a script was started";
    if (GetParam().declaresBlocks) {
        EXPECT_EQ(reply_.body, "Update of entity a" + blockLine +
                                   "Entity b1 is blocked and must be skipped\n"
                                   "Skipping b1 due to dependencies\n");
        EXPECT_EQ(readFile(stateFile_), stateStream(data));
    } else {
        EXPECT_EQ(reply_.body, "Create of entity a failed; the run stops here\n");
        EXPECT_EQ(readFile(stateFile_), std::nullopt) << "nothing changed, nothing saved";
    }
}

INSTANTIATE_TEST_SUITE_P(Reconcile, UnmakeableTempDocTest,
                         ::testing::Values(UnmakeableCase{"Blocking", true},
                                           UnmakeableCase{"Fatal", false}),
                         testing::CaseName{});

TEST_F(ReconcileTest, TmpdirThatIsAFileFailsTheDelete) {
    ASSERT_TRUE(run(doc("old")));
    std::string before = readFile(stateFile_).value();
    fs::path file = root() / "plain";
    writeFile(file, "");
    setTmpdir(file.string());

    Result<void> result = run(doc("new"));

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.ends_with(": not a directory")) << result.error().text;
    EXPECT_EQ(actions(), std::vector<std::string>{"create old"});
    EXPECT_EQ(readFile(stateFile_), before);
}

// A document that cannot be written in full is no document: the action fails with the write's
// error and the partial file is gone.
TEST_F(ReconcileTest, PartlyWrittenTempDocFailsTheAction) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 16; // a document's normalised form is longer than this

    ::setrlimit(RLIMIT_FSIZE, &small);
    reply_ = ProbeReply();
    ::testing::internal::CaptureStderr();
    Result<void> result = reconcileNow(doc("a", "{blocks: []}"));
    ::testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    ASSERT_FALSE(result);
    EXPECT_TRUE(std::regex_match(
        result.error().text, std::regex("write " + tmp_.string() + "/morl[0-9]+: file too large")))
        << result.error().text;
    EXPECT_TRUE(actions().empty()) << "a script was started";
    EXPECT_EQ(reply_.body, "Update of entity a" + blockLine);
    EXPECT_TRUE(fs::is_empty(tmp_));
}

class TempDocTest : public ::testing::Test {
protected:
    testing::TempDir dir_;
};

TEST_F(TempDocTest, HoldsTheContentPrivatelyUntilDestroyed) {
    mode_t oldMask = ::umask(0);
    std::string path;
    {
        Result<TempDoc> made = TempDoc::create(dir_.path(), "kind: k\nid: i\n");
        ::umask(oldMask);
        ASSERT_TRUE(made) << made.error().text;
        path = made.value().path();
        std::smatch number;
        ASSERT_TRUE(std::regex_match(path, number, std::regex(dir_.path() + "/morl([0-9]+)")))
            << path;
        EXPECT_LE(std::stoull(number[1]), 4294967295ull);
        EXPECT_EQ(readFile(path), "kind: k\nid: i\n");
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // Moving hands over the removal; the moved-from object removes nothing.
        TempDoc moved = std::move(made.value());
        EXPECT_EQ(moved.path(), path);
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// Content given in pieces is written one piece after another; empty pieces add nothing.
TEST_F(TempDocTest, ContentInPiecesIsWrittenInOrder) {
    const std::string big(3 << 20, 'b');
    struct Case {
        std::string_view first, second, third;
        std::string content;
    };
    const Case cases[] = {
        {"---\n", "kind: k\nid: i\n", "", "---\nkind: k\nid: i\n"},
        {"", "kind: k\n", "", "kind: k\n"},
        {"a", "", "b", "ab"},
        {"", "", "", ""},
        {"---\n", big, "c", "---\n" + big + "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 20));
        Result<TempDoc> made = TempDoc::create(dir_.path(), {c.first, c.second, c.third});
        ASSERT_TRUE(made) << made.error().text;
        EXPECT_TRUE(readFile(made.value().path()) == c.content);
    }
}

TEST_F(TempDocTest, EveryDocumentGetsANameOfItsOwn) {
    std::vector<TempDoc> held;
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        Result<TempDoc> made = TempDoc::create(dir_.path(), std::to_string(i));
        ASSERT_TRUE(made) << made.error().text;
        names.insert(made.value().path());
        held.push_back(std::move(made.value()));
    }
    EXPECT_EQ(names.size(), held.size());
    for (std::size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(readFile(held[i].path()), std::to_string(i));
}

TEST_F(TempDocTest, DirectoryComesFromTmpdirOrDefaultsToTmp) {
    EXPECT_EQ(tempDocDir(dir_.path().c_str()), dir_.path());
    EXPECT_EQ(tempDocDir(""), "/tmp");
    EXPECT_EQ(tempDocDir(nullptr), "/tmp");
}

TEST(PrefixListsTest, AppendInOrderKeepingDuplicatesAndSkippingAbsentLists) {
    PrefixLists lists;
    appendTriggers(lists, std::vector<std::string>{"a", "", "a"});
    appendTriggers(lists, std::nullopt);
    appendTriggers(lists, std::vector<std::string>{"b"});
    appendBlocks(lists, std::vector<std::string>{});
    appendBlocks(lists, std::vector<std::string>{"x", "x"});
    EXPECT_EQ(lists.triggers, (std::vector<std::string>{"a", "", "a", "b"}));
    EXPECT_EQ(lists.blocks, (std::vector<std::string>{"x", "x"}));
}

} // namespace
} // namespace morl
