// The morl client against the real daemon in a private mount namespace. The client runs inside
// that namespace, so it finds the daemon, the entity scripts and the state files at their
// fixed paths, as on a real machine.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "documents/document.h"
#include "support/completion.h"
#include "support/daemon_harness.h"
#include "support/json_events.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

namespace json = boost::json;

// Records and prints each action; a compare fails for ids with a drift marker, a create or
// update for ids with a fail marker; keeps a copy of the document it was handed.
const char* fileScript = R"(#!/bin/sh
echo "$1 $2" >> "$MORL_PWD/actions"
echo "$1 $2"
/bin/cp "$MORL_DOCUMENT" "$MORL_PWD/received-$2"
if [ "$1" = compare ] && [ -e "$MORL_PWD/drift-$2" ]; then exit 1; fi
if [ "$1" != compare ] && [ -e "$MORL_PWD/fail-$2" ]; then echo "cannot $1 $2"; exit 1; fi
exit 0
)";

// Splits text at line feeds. A final line feed opens no empty last line, so "a\nb\n" and "a\nb"
// both give a and b, while a blank line in the middle stays as an empty string. The JSON tests
// count on this: an empty last entry would fail to parse as an event.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        // Without a final line feed, end is text.size(), so start lands one past it and the loop
        // ends: "a\nb" leaves start at 4 with a size of 3.
        start = end + 1;
    }
    return out;
}

// Picks the counts out of standard error by the "morl: <project>: " prefix and returns what
// follows on that line. The project goes into the pattern as it is, so pass names without regex
// characters. When nothing matches, the placeholder shows up in the failed comparison instead of
// an exception.
std::string summaryOf(const ProcessResult& r, const std::string& project) {
    std::smatch m;
    std::regex line("morl: " + project + ": ([^\n]*)\n");
    return std::regex_search(r.err, m, line) ? m[1].str() : "(no summary)";
}

// Googletest builds a new fixture for each test, so every test starts with a daemon of its own, an
// empty file tree and no stored state. Within one test the state carries over from one apply to
// the next, and many expectations below rest on that order.
class ClientTest : public ::testing::Test {
protected:
    // Installs the recording script for the kind "file" that most documents here use. Tests that
    // need a kind behaving otherwise add its script later, to the daemon already running.
    void SetUp() override {
        daemon.addScript("file", fileScript);
        daemon.start();
    }

    // Runs morl inside the daemon's namespace.
    ProcessResult morl(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, const std::string& input = "") {
        // MORL_BINARY goes first, then the arguments, and daemon.inside wraps the whole command.
        // The call blocks until the client has exited; tests that must act while a client waits
        // use Process instead.
        std::vector<std::string> argv = {MORL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(daemon.inside(argv), env, input);
    }

    // The client names a project after the last part of its directory, so the name given here also
    // serves as the project id in state files and messages.
    std::string project(const std::string& name) const { return files / name; }
    void write(const std::string& relative, const std::string& text) {
        files.write(relative, text);
    }
    // Reads the record the scripts keep in a project directory and deletes it, so each call
    // returns what ran since the last one, or "" when nothing did. A call whose result is dropped
    // serves to clear the record before the step under test. Calling it twice for one run gives ""
    // the second time.
    std::string actions(const std::string& name) {
        std::string path = files / (name + "/actions");
        std::string text = fileExists(path) ? readFile(path) : "";
        std::remove(path.c_str());
        return text;
    }
    // The control document that opens a job, for tests that post it with curl and so hold the
    // daemon without a client running.
    std::string begin(const std::string& id) { return controlDocument("morl.internal/begin", id); }
    // Whether the daemon holds a job: a data chunk is accepted only then.
    bool jobOpen() {
        // The probe is not free of effects: if a job is open, the chunk becomes part of it. Use it
        // where no job is expected, or where the job is aborted afterwards.
        return daemon.curl("--data-binary 'kind: file' http://morl/").out == "Data accepted\n";
    }

    Daemon daemon;
    TempDir files;
};

// One apply in a sequence: the edits made before it and what it must report. Status is the
// expected exit status of a usual run, detailed the one with --detailed-exitcodes.
struct Round {
    const char* what;
    std::vector<std::pair<std::string, std::string>> write; // file, content ("" removes)
    // A name with a leading "-" removes that marker. Markers stay in place from round to round
    // until they are removed.
    std::vector<std::string> touch;                         // markers in the project directory
    int status;
    int detailed;
    std::string summary;
    // Left empty, it is found at position 0 of any text, so rounds without a note pass that check.
    std::string note = ""; // a further line on standard error
};

// Every round builds on the state and files its predecessors left, so the order of the table
// matters. Drift needs an a already stored, for example, and the last round needs the failing c of
// the one before it.
TEST_F(ClientTest, ApplyRoundsGiveExitStatusAndSummary) {
    const std::string a = "kind: file\nid: a\nsize: 1\n";
    const std::string b = "# the second file\nkind: file\nid: b\n";
    // With detailed statuses, 0 means nothing changed, 2 something changed, 4 a failure with
    // nothing changed, and 6 a failure after a change, which is 4 and 2 together. The usual status
    // tells only success (0) from failure (1). The marker fail-c is set in the fifth round and
    // stays, so c fails in the sixth as well.
    const Round rounds[] = {
        {"first job creates",
         {{"a.yaml", a}, {"b.yml", b}},
         {},
         0,
         2,
         "2 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 0 failed"},
        {"the same again is unchanged",
         {},
         {},
         0,
         0,
         "0 created, 0 updated, 0 deleted, 2 unchanged, 0 repaired, 0 skipped, 0 failed"},
        {"a changed, b removed",
         {{"a.yaml", "kind: file\nid: a\nsize: 2\n"}, {"b.yml", ""}},
         {},
         0,
         2,
         "0 created, 1 updated, 1 deleted, 0 unchanged, 0 repaired, 0 skipped, 0 failed"},
        {"drift is repaired",
         {},
         {"drift-a"},
         0,
         2,
         "0 created, 0 updated, 0 deleted, 0 unchanged, 1 repaired, 0 skipped, 0 failed"},
        // The daemon's line names the action that failed; the summary names it too.
        {"a failing create, nothing changed",
         {{"c.yaml", "kind: file\nid: c\n"}},
         {"fail-c", "-drift-a"},
         1,
         4,
         "0 created, 0 updated, 0 deleted, 1 unchanged, 0 repaired, 0 skipped, 1 failed: the "
         "create of c (file)",
         "the run stopped at the create of c (file): the state records what it completed"},
        // The update of a ran before the create of c failed: a change, which the state keeps.
        {"a failing create after a change",
         {{"a.yaml", "kind: file\nid: a\nsize: 3\n"}},
         {},
         1,
         6,
         "0 created, 1 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 1 failed: the "
         "create of c (file)",
         "the next apply takes up c and what came after it"},
    };
    // Each round runs twice, on projects of their own: once with the usual exit statuses and
    // once with detailed ones.
    for (const char* variant : {"plain", "detailed"}) {
        for (const Round& round : rounds) {
            SCOPED_TRACE(std::string(variant) + ": " + round.what);
            // The variant is directory and project id in one. The second pass therefore finds no
            // state, files or markers of the first and starts again from a first job.
            std::string dir = project(variant);
            for (const auto& [file, content] : round.write) {
                // Empty content stands for removal, so a round cannot write an empty document file
                // this way.
                if (content.empty())
                    std::remove((dir + "/" + file).c_str());
                else
                    write(std::string(variant) + "/" + file, content);
            }
            // Markers are empty files the script looks for: drift-a makes the compare of a fail,
            // and fail-c makes the create or update of c fail.
            for (const std::string& marker : round.touch) {
                if (marker.starts_with("-"))
                    std::remove((dir + "/" + marker.substr(1)).c_str());
                else
                    write(std::string(variant) + "/" + marker, "");
            }
            bool detailed = std::string(variant) == "detailed";
            std::vector<std::string> args = {"apply", dir};
            if (detailed)
                args.insert(args.begin() + 1, "--detailed-exitcodes");
            // In the detailed pass the option was inserted between the command and the directory;
            // otherwise both passes run the same command.
            ProcessResult r = morl(args);
            EXPECT_EQ(r.status, detailed ? round.detailed : round.status) << r.out << r.err;
            EXPECT_EQ(summaryOf(r, variant), round.summary) << r.err;
            EXPECT_NE(r.err.find(round.note), std::string::npos) << r.err;
        }
    }
    // The reply streams through unchanged. The failed run kept the record of its update of a.
    ProcessResult last = morl({"apply", project("plain")});
    // Neither file has changed since the last round and fail-c is still set, so this run repeats
    // the failure. It says "compare a", not "update a", which shows that the failed run did save
    // the new form of a; c was not saved, so it is created again.
    EXPECT_TRUE(last.out.ends_with("compare a\nEntity unchanged: a\ncreate c\ncannot create c\n"
                                   "Create of entity c failed; the run stops here\n"
                                   "[morl] Provisioning failed: exit status 1\n"))
        << last.out;
}

// A directory gives its .yaml and .yml files in name order. The other file type and the
// subdirectory are left out, which the exact output proves: an entity d would add a line.
TEST_F(ClientTest, FirstApplyPrintsTheRunAndNamesTheProjectAfterItsDirectory) {
    write("site/10-a.yaml", "kind: file\nid: a\n");
    write("site/20-b.yml", "kind: file\nid: b\n---\nkind: file\nid: c\n");
    write("site/notes.txt", "not a document");
    write("site/sub/d.yaml", "kind: file\nid: d\n");
    // The trailing slash must not leave the project without a name; the verdict and the state file
    // below both say site.
    ProcessResult r = morl({"apply", project("site") + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "create a\ncreate b\ncreate c\n[morl] Provisioning succeeded for site\n");
    EXPECT_EQ(actions("site"), "create a\ncreate b\ncreate c\n");
    EXPECT_TRUE(fileExists(daemon.statePath("site")));
    // --quiet: the verdict alone, the summary still on standard error.
    ProcessResult quiet = morl({"apply", "--quiet", project("site")});
    EXPECT_EQ(quiet.out, "[morl] Provisioning succeeded for site\n");
    // Nothing was edited since the first apply, so the three entities count as unchanged. The
    // compares ran, though --quiet kept their lines off standard output.
    EXPECT_EQ(summaryOf(quiet, "site"),
              "0 created, 0 updated, 0 deleted, 3 unchanged, 0 repaired, 0 skipped, 0 failed");
}

// However its files are laid out, the daemon receives exactly the documents the client read.
TEST_F(ClientTest, FilesOfEveryLayoutReachTheDaemonAsTheyRead) {
    // No line feed at the end: the next file's text must not run on into the id, which would turn
    // "one" into something else.
    write("odd/1.yaml", "kind: file\nid: one");
    write("odd/2.yaml",
          "# comments, then a document without a marker\n\nkind: file\nid: two\n...\n");
    // A file of comments holds no document. It must be passed over, not refused for lacking a kind
    // and an id.
    write("odd/3.yaml", "# nothing but comments\n");
    // Starts with a UTF-8 byte order mark, which must not become part of the first key.
    write("odd/4.yaml", "\xEF\xBB\xBFkind: file\nid: four\n");
    // A version directive before the first marker, then a second document in flow style: two
    // entities from one file.
    write("odd/5.yaml", "%YAML 1.1\n---\nkind: file\nid: five\n---\n{kind: file, id: six}\n");
    // The list of blocks is empty, yet declaring it is enough to have the entity updated on every
    // run, as the second apply shows.
    write("odd/6.yaml", "kind: file\nid: seven\nannotations:\n    blocks: []\n");
    ProcessResult r = morl({"apply", project("odd")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(actions("odd"),
              "create one\ncreate two\ncreate four\ncreate five\ncreate six\ncreate seven\n");
    // Only the document that declares blocks is updated again on the next run.
    EXPECT_EQ(morl({"apply", project("odd")}).status, 0);
    // Six compares and no create mean that each document was stored in a form equal to what the
    // client sends again. The extra update of seven follows its successful compare.
    EXPECT_EQ(actions("odd"), "compare one\ncompare two\ncompare four\ncompare five\n"
                              "compare six\ncompare seven\nupdate seven\n");
}

TEST_F(ClientTest, FilesNeedAProjectAndAPwdDefaultsToTheCurrentDirectory) {
    write("one.yaml", "kind: file\nid: one\n");
    write("two.yaml", "kind: file\nid: two\n");
    // Two files give no single directory to name the project after, so the client refuses with
    // status 2 instead of choosing one.
    ProcessResult refused = morl({"apply", files / "one.yaml", files / "two.yaml"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--project is required"), std::string::npos) << refused.err;
    // Relative paths from the current directory, which also becomes the scripts' pwd.
    ProcessResult r =
        runProcess(daemon.inside({"/bin/sh", "-c",
                                  "cd " + shellQuote(files.path()) + " && exec " + MORL_BINARY +
                                      " apply --project loose one.yaml two.yaml"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // The scripts wrote their record straight into the directory the client was started from. It
    // is read directly, since actions() looks inside a project directory.
    EXPECT_EQ(readFile(files / "actions"), "create one\ncreate two\n");
}

// The other job is opened with plain HTTP and stays open after curl has exited. No second client
// is needed to hold the daemon busy.
TEST_F(ClientTest, AJobHeldByAnotherClientIsRefusedOrAwaited) {
    write("web/a.yaml", "kind: file\nid: a\n");
    ASSERT_EQ(daemon.curl("--data-binary " + shellQuote(begin("other")) + " http://morl/").out,
              "Provisioning started for other\n");
    ProcessResult refused = morl({"apply", project("web")});
    EXPECT_EQ(refused.status, 3);
    EXPECT_TRUE(
        std::regex_match(refused.err, std::regex("morl: busy: project other is running since "
                                                 "[0-9-]+T[0-9:]+Z \\(see morl status; morl abort "
                                                 "other clears a job left open\\)\n")))
        << refused.err;
    // Busy keeps status 3 in the detailed scheme too; it has no meaning there that would clash
    // with the change and failure values.
    EXPECT_EQ(morl({"apply", "--detailed-exitcodes", project("web")}).status, 3);

    Process waiting(daemon.inside({MORL_BINARY, "apply", "--wait=60", project("web")}));
    // The job of other must end only after the client has said that it waits. Ended earlier, it
    // might be gone before the client asks, and the waiting would go untested.
    waiting.readErrUntil("for the job of project other to end\n");
    daemon.curl("--data-binary " + shellQuote(controlDocument("morl.internal/end", "other")) +
                " http://morl/");
    ProcessResult r = waiting.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "create a\n[morl] Provisioning succeeded for web\n");
    std::size_t said = r.err.find("waiting");
    // The search starts one past the first "waiting", so it finds only a repeat. The notice
    // belongs in the output once, however long the wait lasts.
    EXPECT_EQ(r.err.find("waiting", said + 1), std::string::npos) << "said once\n" << r.err;
}

// An unreachable daemon is 4 in the usual scheme and 5 in the detailed one, where 4 already means
// a run that failed without changing anything.
TEST_F(ClientTest, NoDaemonExits4Or5) {
    write("web/a.yaml", "kind: file\nid: a\n");
    std::string nowhere = daemon.dir() + "/nothing.sock";
    ProcessResult r = morl({"apply", "--socket", nowhere, project("web")});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(
        r.err.find("morl: cannot reach the daemon at " + nowhere + ": no such file or directory\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(morl({"apply", "--detailed-exitcodes", "--socket", nowhere, project("web")}).status,
              5);
}

// One refused project. Its name is also the directory name, and some contain spaces, so paths with
// spaces are covered along the way.
struct BadInput {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> messages; // each on standard error
};

TEST_F(ClientTest, RefusedInputSendsNothing) {
    const BadInput cases[] = {
        {"undecodable",
         {{"a.yaml", "kind: file\nid: a\n"}, {"b.yaml", "kind: file\nid: [b\nx: 1\n"}},
         {"/b.yaml:3:"}},
        {"duplicate id",
         {{"a.yaml", "kind: file\nid: a\n"},
          {"b.yaml", "# b\n\nkind: file\nid: x\n---\nkind: "
                     "file\nid: a\n"}},
         {"duplicate id a: " + project("duplicate id") + "/a.yaml:2 and " +
          project("duplicate id") + "/b.yaml:7"}},
        {"missing id", {{"a.yaml", "kind: file\nname: a\n"}}, {"/a.yaml:1: document 1 has no id"}},
        {"missing kind",
         {{"a.yaml", "kind: file\nid: a\n---\nid: b\n"}},
         {"/a.yaml:4: document 2 has no kind"}},
        {"control kind",
         {{"a.yaml", "kind: morl.internal/end\nid: web\n"}},
         {"kind morl.internal/end belongs to the protocol's control namespace"}},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [file, content] : c.files)
            write(std::string(c.name) + "/" + file, content);
        for (const char* command : {"apply", "plan"}) {
            ProcessResult r = morl({command, project(c.name)});
            // Apply reports bad input with 2. Plan has to use 1, because its 2 means that
            // something would change.
            EXPECT_EQ(r.status, std::string(command) == "apply" ? 2 : 1) << r.err;
            EXPECT_EQ(r.out, "");
            for (const std::string& message : c.messages)
                EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        }
        // In the detailed scheme 2 means that changes were made, so refused input moves to 1 here
        // as well.
        EXPECT_EQ(morl({"apply", "--detailed-exitcodes", project(c.name)}).status, 1);
        EXPECT_FALSE(jobOpen());
    }
    // The daemon's log covers all cases at once: not one of them got as far as a reconciliation.
    EXPECT_EQ(daemon.log().find("Reconciliation"), std::string::npos) << daemon.log();
}

// The first apply stores a and b, and the marker then makes b's compare fail. The second run thus
// yields one unchanged and one repaired entity, two outcomes that take different numbers of lines.
TEST_F(ClientTest, JsonEventsParseAndEndWithTheVerdict) {
    write("web/a.yaml", "kind: file\nid: a\n---\nkind: file\nid: b\n");
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    write("web/drift-b", "");
    ProcessResult r = morl({"apply", "--json", project("web")});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> types;
    json::value last;
    for (const std::string& line : lines(r.out)) {
        // With an error code, parse reports a bad line instead of throwing, and the assertion
        // below can print the line that failed.
        boost::system::error_code ec;
        json::value event = json::parse(line, ec);
        ASSERT_FALSE(ec) << line;
        std::string type(event.at("type").as_string());
        // Builds a short label for each event from the field that identifies it: the message of a
        // verdict, the project of running and summary, the id of an action. Raw lines stay plain
        // "line", so that the expected list fixes their number and place, not their text.
        if (type != "line")
            type += " " + std::string(event
                                          .at(type == "verdict"                        ? "message"
                                              : type == "running" || type == "summary" ? "project"
                                                                                       : "id")
                                          .as_string());
        types.push_back(type);
        // Keeps the verdict for the checks below. The summary event comes after it and must not
        // replace it.
        if (type.starts_with("verdict"))
            last = event;
    }
    // Each action is typed once the lines place its end: b's update ends with the verdict.
    const std::vector<std::string> expected = {
        "running web", "line", "line", "unchanged a", "line",
        "line",        "line", "line", "repaired b",  "verdict Provisioning succeeded for web",
        "summary web"};
    // The action events stand among the raw lines. That a is unchanged is known after its two
    // lines, while the repair of b is settled only when the verdict arrives, so its event comes
    // just before that.
    EXPECT_EQ(types, expected) << r.out;
    EXPECT_EQ(last.at("ok"), json::value(true));
    EXPECT_EQ(last.at("summary").at("unchanged"), json::value(1));
    EXPECT_EQ(last.at("summary").at("repaired"), json::value(1));
    EXPECT_EQ(last.at("summary").at("created"), json::value(0));
}

// One project taken through an optional first apply, a plan and a second apply. The fields planned
// and applied list "action id" lines in the form the script records, so that the plan and the run
// can be compared directly.
struct PlanCase {
    const char* name;
    std::string before; // documents applied first ("" for none)
    std::string after;  // the documents planned, then applied
    // It is set after the first apply, so that apply itself runs undisturbed; "" sets none.
    const char* marker; // a marker set before the planned job
    std::string planned;
    std::string applied;
};

// Plan, then apply the same documents: the plan lists the actions the run takes, in its order,
// except for drift, which only the run's compare finds.
TEST_F(ClientTest, PlanAgreesWithTheFollowingApply) {
    // Neither text carries a separator, so a case can append fields to one of them before it adds
    // "---" and the next document.
    const std::string a = "kind: file\nid: a\n", b = "kind: file\nid: b\n";
    // Triggers reach beyond equal ids: [b] leads to updates of both b and bc. Triggered updates
    // come after the compares, as does the update of an entity that declares blocks. In the drift
    // case the two lists differ on purpose: the plan can only announce a compare, and the run adds
    // the update.
    const PlanCase cases[] = {
        {"first", "", a + "---\n" + b, "", "create a\ncreate b\n", "create a\ncreate b\n"},
        {"nochange", a + "---\n" + b, a + "---\n" + b, "", "compare a\ncompare b\n",
         "compare a\ncompare b\n"},
        {"changed", a + "---\n" + b, a + "v: 2\n---\n" + b, "", "update a\ncompare b\n",
         "update a\ncompare b\n"},
        {"removed", a + "---\n" + b, b, "", "delete a\ncompare b\n", "delete a\ncompare b\n"},
        // The run deletes the last stored first.
        {"deletes", a + "---\n" + b + "---\nkind: file\nid: bc\n", "kind: file\nid: bc\n", "",
         "delete b\ndelete a\ncompare bc\n", "delete b\ndelete a\ncompare bc\n"},
        {"drift", a, a, "drift-a", "compare a\n", "compare a\nupdate a\n"},
        {"blocks", a + "annotations:\n    blocks: []\n", a + "annotations:\n    blocks: []\n", "",
         "compare a\nupdate a\n", "compare a\nupdate a\n"},
        {"triggers", a + "---\n" + b + "---\nkind: file\nid: bc\n",
         a + "v: 2\nannotations:\n    triggers: [b]\n---\n" + b + "---\nkind: file\nid: bc\n", "",
         "update a\ncompare b\ncompare bc\nupdate b\nupdate bc\n",
         "update a\ncompare b\ncompare bc\nupdate b\nupdate bc\n"},
        {"deletetriggers", "kind: file\nid: x\nannotations:\n    triggers: [a]\n---\n" + a, a, "",
         "delete x\ncompare a\nupdate a\n", "delete x\ncompare a\nupdate a\n"},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = project(c.name);
        // An empty "before" skips the first apply and leaves the project without a state, which
        // the firstJob check further down relies on.
        if (!c.before.empty()) {
            write(std::string(c.name) + "/docs.yaml", c.before);
            ASSERT_EQ(morl({"apply", dir}).status, 0);
        }
        write(std::string(c.name) + "/docs.yaml", c.after);
        // Tests the first character of the marker. An empty name would otherwise lead to a write
        // on the project directory's own path.
        if (*c.marker)
            write(std::string(c.name) + "/" + c.marker, "");
        // Drops the record of the first apply, so that what follows belongs to the plan and the
        // second apply alone.
        actions(c.name);

        ProcessResult plan = morl({"plan", "--json", dir});
        json::value parsed = json::parse(plan.out);
        std::string planned;
        for (const json::value& step : parsed.at("steps").as_array())
            planned += std::string(step.at("action").as_string()) + " " +
                       std::string(step.at("id").as_string()) + "\n";
        EXPECT_EQ(planned, c.planned);
        EXPECT_EQ(parsed.at("firstJob"), json::value(c.before.empty()));
        // Derives from the planned text whether anything would change. A list without a compare
        // consists of changes only, as in the first case; one with compares needs an update or a
        // delete as well. For drift this gives no change and status 0, although the apply that
        // follows does repair a.
        bool changes = c.planned.find("compare") == std::string::npos ||
                       c.planned.find("update") != std::string::npos ||
                       c.planned.find("delete") != std::string::npos;
        EXPECT_EQ(plan.status, changes ? 2 : 0);
        EXPECT_EQ(actions(c.name), "") << "plan runs nothing";

        ProcessResult applied = morl({"apply", dir});
        EXPECT_EQ(applied.status, 0) << applied.err;
        // The run's own record decides. For most cases it equals the plan line for line, and the
        // order counts as much as the actions.
        EXPECT_EQ(actions(c.name), c.applied);
    }
}

// The second version of the documents drops old, leaves keep as it was, changes chg and adds new,
// so that each of the plan's marks appears in one output.
TEST_F(ClientTest, PlanTextShowsMarksInTheDaemonsOrderAndACount) {
    // This entity is compared and then updated on every run, and its trigger ne reaches the id new
    // without being equal to it.
    const std::string keep =
        "kind: file\nid: keep\nannotations:\n    blocks: []\n    triggers: [ne]\n";
    write("web/docs.yaml", "kind: file\nid: old\n---\n" + keep + "---\nkind: file\nid: chg\n");
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    write("web/docs.yaml", keep + "---\nkind: file\nid: chg\nannotations:\n    triggers: [new]\n"
                                  "---\nkind: file\nid: new\n");
    ProcessResult r = morl({"plan", project("web")});
    EXPECT_EQ(r.status, 2);
    // The entity new is triggered twice, by "ne" from keep and by "new" from chg, and each firing
    // is a step of its own. In the count keep appears both as the one compare and as one of the
    // two updates. The change of chg is shown as a line diff with its unchanged surroundings, the
    // annotations left at their defaults included.
    EXPECT_EQ(r.out, "- delete  old (file)\n"
                     "= compare keep (file)\n"
                     "~ update  keep (file): updated on every run (it declares blocks), "
                     "firing \"ne\"\n"
                     "~ update  chg (file)\n"
                     "          annotations:\n"
                     "              pwd: \"\"\n"
                     "        -     triggers: []\n"
                     "        +     triggers:\n"
                     "        +         - new\n"
                     "              blocks: []\n"
                     "+ create  new (file)\n"
                     "> update  new (file): triggered by \"ne\"\n"
                     "> update  new (file): triggered by \"new\"\n"
                     "web: 1 to create, 2 to update, 1 to delete, 1 to compare, 2 triggered "
                     "updates\n");
    // The reminder goes to standard error, which leaves standard output to the plan itself.
    EXPECT_NE(r.err.find("plan works from the state file and does not look at the machine: "
                         "drift shows only in morl check"),
              std::string::npos)
        << r.err;
}

TEST_F(ClientTest, FmtPrintsTheBytesScriptsReceiveAndTheStoredHashes) {
    // The documents are written loosely: a leading comment, keys in differing order, flow lists, a
    // number with a leading zero and a block text. Formatting therefore has real work to do.
    const std::string docs = "# two documents as people write them\n"
                             "kind: file\nid: a\nmode: 0644\nlist: [1, 2.0]\n"
                             "---\nid: b\nkind: file\nannotations: {pwd: /srv}\n"
                             "text: |\n  two\n  lines\n";
    write("web/docs.yaml", docs);
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    // Scripts receive each document of a run as it continues the run's stream: the first alone,
    // the next after a "---" line; together that is fmt's output.
    std::string received =
        readFile(project("web") + "/received-a") + readFile(project("web") + "/received-b");
    ProcessResult fmt = morl({"fmt", project("web") + "/docs.yaml"});
    EXPECT_EQ(fmt.status, 0);
    EXPECT_EQ(fmt.out, received);
    // Given no file, fmt reads standard input, just as it does for "-"; both must match the output
    // for the named file byte for byte.
    EXPECT_EQ(morl({"fmt"}, {}, docs).out, received) << "standard input";
    EXPECT_EQ(morl({"fmt", "-"}, {}, docs).out, received);

    // The hashes of the state file's documents, as the daemon's reader computes them.
    std::string state = readFile(daemon.statePath("web"));
    // Works the hashes out in the test process from the stored state, so that the client's --hash
    // output is compared with values it did not produce itself.
    DocumentReader reader(state);
    std::string stored;
    while (auto next = reader.read()) {
        // A document that cannot be read ends the loop early. The expected text is then too short
        // and the comparison below fails.
        if (!next.value())
            break;
        stored += hashDoc(normalisedForm(*next.value())) + " " + next.value()->ID + "\n";
    }
    EXPECT_EQ(morl({"fmt", "--hash", project("web") + "/docs.yaml"}).out, stored);

    write("bad.yaml", "kind: file\nid: a\n  broken: [\n");
    // The good file comes first and still nothing is printed. Output starts only when every file
    // has been read, so a pipe does not receive half a result.
    ProcessResult bad = morl({"fmt", project("web") + "/docs.yaml", files / "bad.yaml"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(bad.err.starts_with("morl: " + files / "bad.yaml" + ":3:")) << bad.err;

    // fmt checks what apply checks: an id that would split the daemon's lines is refused,
    // named on one line.
    write("odd.yaml", "kind: file\nid: \"a\\nb\\\\c\"\n");
    ProcessResult odd = morl({"fmt", "--hash", files / "odd.yaml"});
    EXPECT_EQ(odd.status, 2);
    EXPECT_EQ(odd.out, "");
    // The YAML id is a, a line feed, b, a backslash and c. The message writes the line feed as \n
    // and doubles the real backslash, so the two cannot be mistaken for each other and the message
    // stays on one line.
    EXPECT_NE(odd.err.find("id a\\nb\\\\c holds a control character"), std::string::npos)
        << odd.err;
}

// The project web is applied before db, but the list has db first: rows come in the order of the
// ids, not of the saves.
TEST_F(ClientTest, StateListAndShowAfterAJob) {
    // With no state at all the output is empty, without even the header row.
    EXPECT_EQ(morl({"state", "list"}).out, "") << "no projects yet";
    write("web/docs.yaml", "kind: file\nid: a\n---\nkind: file\nid: b\n");
    write("db/docs.yaml", "kind: file\nid: c\n");
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    ASSERT_EQ(morl({"apply", project("db")}).status, 0);

    ProcessResult list = morl({"state", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(std::regex_match(
        list.out, std::regex("PROJECT  DOCUMENTS  SAVED\n"
                             "db               1  \\d{4}-\\d\\d-\\d\\d [0-9:]{8}\n"
                             "web              2  \\d{4}-\\d\\d-\\d\\d [0-9:]{8}\n")))
        << list.out;
    EXPECT_EQ(morl({"state", "list", "--quiet"}).out, "db\nweb\n");
    json::value listed = json::parse(morl({"state", "list", "--json"}).out);
    EXPECT_EQ(listed.at(1).at("project"), json::value("web"));
    EXPECT_EQ(listed.at(1).at("documents"), json::value(2));

    ProcessResult show = morl({"state", "show", "web"});
    EXPECT_EQ(show.status, 0);
    // Show passes on the state file byte for byte; --json is the form that takes it apart into
    // documents and hashes.
    EXPECT_EQ(show.out, readFile(daemon.statePath("web")));
    json::value shown = json::parse(morl({"state", "show", "--json", "web"}).out);
    EXPECT_EQ(shown.at(0).at("document").at("id"), json::value("a"));
    // The second line of fmt --hash reads "<hash> b". Rebuilding it from the hash in the state
    // output shows that both commands give the same value for the same document.
    EXPECT_EQ(std::string(shown.at(1).at("hash").as_string()) + " b\n",
              lines(morl({"fmt", "--hash", project("web") + "/docs.yaml"}).out).at(1) + "\n");

    ProcessResult missing = morl({"state", "show", "nothing"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no state of nothing"), std::string::npos) << missing.err;
}

// The apply comes first because project ids are completed from stored state: without it, the lines
// that expect web would offer nothing.
TEST_F(ClientTest, BashCompletionOffersCommandsOptionsAndProjectIds) {
    write("web/a.yaml", "kind: file\nid: a\n");
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    // Each pair is a command line as typed so far and the words offered for it, a space after
    // each. The line with --socket and its value in front checks that global options do not hide
    // which command follows.
    const std::pair<std::string, std::string> cases[] = {
        {"morl ",
         "--help --socket --version abort apply check destroy facts fmt help inventory kinds plan "
         "schema state status "},
        {"morl check --no", "--no-diff "},
        {"morl destroy --y", "--yes "},
        {"morl help s", "schema state status "},
        {"morl state r", "rm "},
        {"morl fmt --va", "--var --vars-file "},
        {"morl ap", "apply "},
        {"morl apply --de", "--detailed-exitcodes "},
        {"morl --socket /run/morl.sock state s", "show "},
        {"morl state show ", "web "},
        {"morl abort w", "web "},
        {"morl abort --w", "--wait --wait= "},
        {"morl status --j", "--json "},
        {"morl plan --project ", "web "},
    };
    for (const auto& [line, expected] : cases) {
        // The completion runs inside the daemon's namespace, where the state files that supply the
        // ids are found.
        ProcessResult r = runProcess(daemon.inside(completionCommand(line)));
        EXPECT_EQ(r.out, expected) << line << "\n" << r.err;
    }
}

TEST_F(ClientTest, ColourOnlyOnATerminalAndNeverWithNoColor) {
    write("web/a.yaml", "kind: file\nid: a\n");
    // The client colours its output only if it is a terminal, and the pipe of runProcess is none.
    // A pseudo-terminal in between makes the coloured case testable.
    auto onTerminal = [&](const std::vector<std::string>& env) {
        // script gives the client a terminal of its own.
        return runProcess(
            daemon.inside({"script", "-qec", std::string(MORL_BINARY) + " plan " + project("web"),
                           "/dev/null"}),
            env);
    };
    // The sequence in front of "+ create" switches to green. The two checks after it take away one
    // condition each, first by setting NO_COLOR and then by dropping the terminal, and expect no
    // escape sequence at all.
    EXPECT_NE(onTerminal({"TERM=xterm", "-NO_COLOR"}).out.find("\033[32m+ create"),
              std::string::npos);
    EXPECT_EQ(onTerminal({"TERM=xterm", "NO_COLOR=1"}).out.find("\033["), std::string::npos);
    EXPECT_EQ(morl({"plan", project("web")}, {"TERM=xterm", "-NO_COLOR"}).out.find("\033["),
              std::string::npos)
        << "not a terminal";
}

TEST_F(ClientTest, CommandLineMistakesAreNamedAndHelpIsPerCommand) {
    // One command line with its status and a part of each output. An empty out or err demands that
    // nothing is printed there, so help must stay off standard error and mistakes off standard
    // output.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out; // a part of standard output ("" for none at all)
        std::string err; // a part of standard error ("" for none at all)
        std::string notOut = "";
    };
    // A phrase that the help of the other commands must not contain. It is passed as notOut, so
    // that each command is seen to describe its own exit statuses.
    const std::string apply = "another job holds the daemon";
    // The same missing path gives 2 from apply and 1 from plan, whose 2 is taken by "would
    // change". In the check case two things are wrong, the lone --source and the missing
    // directory, and the option is the one reported.
    const Case cases[] = {
        {{"aply", "x"}, 2, "", "morl: unknown command \"aply\" (did you mean \"apply\"?)\n"},
        {{"state", "lst"},
         2,
         "",
         "morl: unknown command \"state lst\" (did you mean \"state list\"?)\n"},
        {{"help", "apply"}, 0, "Exit status: 0 success, 1 failure", ""},
        {{"apply", "--help"}, 0, "--detailed-exitcodes", ""},
        {{"help", "fmt"}, 0, "Exit status: 0 printed, 2 a file cannot be read", "", apply},
        {{"plan", "--help"}, 0, "Exit status: 0 nothing would change", "", apply},
        {{"help", "check"}, 0, "Exit status: 0 in sync, 2 differences, 1 a compare", ""},
        {{"destroy", "--help"}, 0, "1 a delete failed or not confirmed (the state is kept)", ""},
        {{"destroy"}, 2, "", "morl: destroy needs the project's directory or --project ID\n"},
        {{"check", "--source", "h:/d", "/nothing/here"},
         1,
         "",
         "morl: --source goes with --bundle\n"},
        {{"help", "state", "rm"}, 0, "3 the project's job is open or running", "", apply},
        {{"abort", "--help"}, 0, "3 a run goes on or another project's job is open", "", apply},
        {{"status", "--help"},
         0,
         "Exit status: 0 shown, 4 the daemon cannot be reached",
         "",
         apply},
        {{"--help"}, 0, "help", "", apply},
        {{"apply", "/nothing/here"}, 2, "", "morl: /nothing/here: no such file or directory\n"},
        {{"plan", "/nothing/here"}, 1, "", "morl: /nothing/here: no such file or directory\n"},
        {{"apply", "-"}, 2, "", "morl: reading standard input (-) needs --project ID\n"},
        {{"apply", "--project", "a\nb", "-"},
         2,
         "",
         "morl: project id a\\nb holds a control character"},
    };
    // The arguments are joined into one text for the failure messages, as the table entries carry
    // no names.
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        ProcessResult r = morl(c.args);
        EXPECT_EQ(r.status, c.status) << shown << r.err;
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "") << shown;
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << shown << r.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << shown;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << r.err;
        }
        if (!c.notOut.empty()) {
            EXPECT_EQ(r.out.find(c.notOut), std::string::npos) << shown << r.out;
        }
    }
    // None of the command lines, the mistaken apply calls among them, may leave a job open in the
    // daemon.
    EXPECT_FALSE(jobOpen());
}

// With "-" the client gets neither a project id nor a directory from a path, so both have to come
// from options: --project and --pwd.
TEST_F(ClientTest, StandardInputIsAProjectFile) {
    const std::string docs = "kind: file\nid: a\n---\nkind: file\nid: b\n";
    // Writing a file creates the directory, which must exist for the scripts to leave their record
    // in it.
    write("piped/.keep", "");
    // Standard input has no directory: the project directory is named, never taken from
    // where the client happens to run.
    ProcessResult alone = morl({"plan", "--project", "piped", "-"}, {}, docs);
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.err.find("reading standard input (-) alone needs --pwd DIR"), std::string::npos)
        << alone.err;
    ProcessResult plan = morl({"plan", "--project", "piped", "--pwd", ".", "-"}, {}, docs);
    EXPECT_EQ(plan.status, 2) << plan.err;
    EXPECT_NE(plan.out.find("+ create  a (file)\n+ create  b (file)\n"), std::string::npos)
        << plan.out;
    ProcessResult r =
        morl({"apply", "--project", "piped", "--pwd", project("piped"), "-"}, {}, docs);
    EXPECT_EQ(r.status, 0) << r.err;
    // The record is in the directory given with --pwd, which shows that the option reached the
    // scripts as their working directory.
    EXPECT_EQ(actions("piped"), "create a\ncreate b\n");

    ProcessResult bad =
        morl({"apply", "--project", "piped", "--pwd", ".", "-"}, {}, "kind: file\nid: [a]\n");
    EXPECT_EQ(bad.status, 2);
    // Line and column count from 1: the bracket in "id: [a]" is the fifth character of the second
    // line. "standard input" stands where a file's path would be.
    EXPECT_NE(bad.err.find("morl: standard input:2:5: id: expected a text, found a sequence\n"),
              std::string::npos)
        << bad.err;
}

// YAML errors are placed by line and column as an editor counts them, and ids that would break
// the daemon's lines never leave the client.
TEST_F(ClientTest, InputErrorsArePlacedAndControlCharactersRefused) {
    struct Case {
        const char* name;
        std::string content;
        std::string message; // after the file's path
    };
    // Syntax errors carry line and column; a refused id carries the line and the number of its
    // document. The id is printed with its control characters escaped, \n for a line feed and \x1b
    // for escape, so that the message does not itself send them to the terminal.
    const Case cases[] = {
        {"tab", "kind: file\nid: a\n\tx: 1\n",
         ":3:1: found a tab character that violates indentation"},
        {"sequence id", "kind: file\nid: [a, b]\n", ":2:5: id: expected a text, found a sequence"},
        {"line feed id", "kind: file\nid: \"a\\nb\"\n",
         ":2: document 1: id a\\nb holds a control character"},
        {"escape id", "kind: file\nid: \"\\e[2J\"\n",
         ":2: document 1: id \\x1b[2J holds a control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(std::string(c.name) + "/a.yaml", c.content);
        for (const char* command : {"apply", "plan"}) {
            ProcessResult r = morl({command, project(c.name)});
            // Both commands read and check the documents in the same way and differ only in the
            // status for bad input, 2 for apply and 1 for plan.
            EXPECT_EQ(r.status, std::string(command) == "apply" ? 2 : 1);
            EXPECT_NE(r.err.find("morl: " + project(c.name) + "/a.yaml" + c.message),
                      std::string::npos)
                << r.err;
        }
    }
    EXPECT_FALSE(jobOpen());
    // A second look from the daemon's side: besides no job being open now, no run took place
    // earlier either.
    EXPECT_EQ(daemon.log().find("Reconciliation"), std::string::npos) << daemon.log();
}

// Two ways a socket file can exist and still not be usable. Both give status 4, the same as no
// socket at all, so only the message tells the user what to do.
TEST_F(ClientTest, AnUnreadableDaemonSocketSaysWhy) {
    write("web/a.yaml", "kind: file\nid: a\n");
    // A socket file nobody listens on, as a daemon killed without cleaning up leaves it.
    std::string stale = daemon.dir() + "/stale.sock";
    // The socket is bound and closed without ever listening. Closing leaves the file behind, and
    // connecting to it is refused, unlike a missing path, which fails with "no such file".
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The address was zeroed, so the path stays
    // terminated even when it is cut.
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ProcessResult refused = morl({"apply", "--socket", stale, project("web")});
    EXPECT_EQ(refused.status, 4);
    EXPECT_NE(refused.err.find(": connection refused (the daemon is not serving it; see: "
                               "systemctl status morld)\n"),
              std::string::npos)
        << refused.err;

    // Only root may write to the daemon's socket.
    ::chmod(daemon.socketPath().c_str(), 0755);
    ::chmod(project("web").c_str(), 0755);
    ::chmod(files.path().c_str(), 0755);
    // The modes set above let another user reach the directories and see the socket. Connecting to
    // a Unix socket on Linux needs write permission, which 0755 gives the owner alone, so the
    // refusal comes from the socket and not from a directory on the way.
    ProcessResult denied =
        runProcess(daemon.inside({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                  MORL_BINARY, "apply", project("web")}));
    EXPECT_EQ(denied.status, 4);
    EXPECT_NE(denied.err.find(": permission denied (the socket is root's: run morl as root)\n"),
              std::string::npos)
        << denied.err;
}

// Answers each connection's first request with one reply, as a daemon's status answer.
class StatusStub {
public:
    // Binds and listens before the thread starts, so a client launched after the constructor can
    // connect at once. A failure to do so throws before there is a thread to join. The body is
    // what every connection gets, whatever it asks.
    StatusStub(std::string path, std::string body) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot serve " + path_);
        // The thread keeps its own copy of body but uses the stub through this. The stub must
        // therefore stay where it is until the destructor has joined the thread.
        thread_ = std::thread([this, body] {
            for (;;) {
                // Connections are served one after another. Accept fails once the destructor has
                // shut the socket down, and that ends the thread.
                int conn = ::accept(fd_, nullptr, nullptr);
                if (conn < 0)
                    return;
                std::string request;
                char buffer[4096];
                // The request ends with its body: a status document of a few dozen bytes.
                while (request.find("\r\n\r\n") == std::string::npos ||
                       request.find("status") == std::string::npos) {
                    // A request may arrive in pieces, so reading goes on until both the end of the
                    // headers and the word "status" have been seen. Answering after the headers
                    // alone could leave the body out of the record.
                    ssize_t n = ::read(conn, buffer, sizeof buffer);
                    // If the peer closes or the read fails, the part received so far is still
                    // recorded.
                    if (n <= 0)
                        break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                {
                    // The lock is held for the append only, not during reads or writes on the
                    // connection, so requests() does not have to wait for a slow client.
                    std::lock_guard<std::mutex> guard(lock_);
                    requests_ += request;
                }
                // Content-Length is worked out from the body, so the client can tell where the
                // reply ends.
                std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
                (void)!::write(conn, reply.data(), reply.size());
                ::close(conn);
            }
        });
    }
    // The order matters. The shutdown wakes the thread from accept, the join waits for it, and
    // only then is the descriptor closed, so that the thread cannot use a number already given to
    // something else. Removing the file lets the next stub bind the same path.
    ~StatusStub() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // What the stub has read so far; its thread appends to it.
    std::string requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
    // Mutable, so that the const reader can take the lock too.
    mutable std::mutex lock_;
    // Collects the requests of all connections in the order they were served; guarded by lock_.
    std::string requests_;
};

// The daemon removes the state under its job lock: refused while the project's own job is
// open, done while another project's is.
TEST_F(ClientTest, StateRmRemovesOnlyWhatNoJobHolds) {
    write("web/a.yaml", "kind: file\nid: a\n");
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    const std::string state = daemon.statePath("web");
    // The client prints the path it sees inside the namespace, while state is the path by which
    // the test itself reaches the same file.
    const std::string shown = "/var/lib/morl/state/" + std::string(Daemon::machineID) + "/web.yaml";
    ASSERT_TRUE(fileExists(state));

    struct Case {
        const char* name;
        std::string answer; // the status answer
        int status;
        std::string err;
    };
    // These answers come from the stub, with no real run behind them. The second has no state line
    // at all: a client that cannot tell whether a job is open must refuse, not take silence for
    // consent.
    const Case refusals[] = {
        {"running", "state: running\nproject: web\n", 3,
         "morl: the job of web is running; nothing was removed (try again once it has ended)\n"},
        {"unknown answer", "Data accepted\n", 3,
         "morl: the daemon did not say whether a job of web is open (it does not answer status "
         "requests); nothing was removed\n"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        std::string socket = daemon.dir() + "/stub.sock";
        // Lives for one pass of the loop. Its destructor frees the path, which every case uses
        // again.
        StatusStub stub(socket, c.answer);
        ProcessResult r = morl({"state", "rm", "--socket", socket, "web"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(fileExists(state));
        // Shows that the refusal followed from the answer: the client did ask for the status on
        // this socket.
        EXPECT_NE(stub.requests().find("kind: morl.internal/status"), std::string::npos);
    }

    // The project's own job is open: the daemon refuses.
    ASSERT_EQ(daemon.curl("--data-binary " + shellQuote(begin("web")) + " http://morl/").out,
              "Provisioning started for web\n");
    ProcessResult open = morl({"state", "rm", "web"});
    EXPECT_EQ(open.status, 3);
    EXPECT_EQ(open.err, "morl: the job of web is open; nothing was removed (clear the open job "
                        "first with: morl abort web)\n");
    // The refusal must leave the file in place. The abort after it clears the job, as the daemon
    // has to be free before the next begin is accepted.
    EXPECT_TRUE(fileExists(state));
    ASSERT_EQ(morl({"abort", "web"}).status, 0);

    {
        // Another project's job does not hold this state file.
        ASSERT_EQ(daemon.curl("--data-binary " + shellQuote(begin("db")) + " http://morl/").out,
                  "Provisioning started for db\n");
        // A leftover temporary file beside the state goes with it, and the client reports each
        // removal on a line of its own.
        std::string tmp = state + ".tmp";
        std::ofstream(tmp) << "left by a failed save\n";
        ProcessResult r = morl({"state", "rm", "web"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "removed the state of web: " + shown + "\nremoved " + shown + ".tmp\n");
        EXPECT_FALSE(fileExists(state));
        EXPECT_FALSE(fileExists(tmp));
        // The probe adds a chunk to the job of db, which does no harm because that job is aborted
        // right after.
        EXPECT_TRUE(jobOpen()) << "the job of db goes on";
        ASSERT_EQ(morl({"abort", "db"}).status, 0);
    }
    // Removing what is not there is an error with status 1, in contrast to destroy, which counts
    // an absent state as success.
    ProcessResult again = morl({"state", "rm", "web"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("morl: no state of web on this machine (" + shown + ")"),
              std::string::npos)
        << again.err;
    // A line feed in a project id is refused as a mistake on the command line, with 2, by both
    // commands.
    EXPECT_EQ(morl({"state", "rm", "a\nb"}).status, 2);
    EXPECT_EQ(morl({"abort", "a\nb"}).status, 2);

    // No daemon at all: no job can hold the file.
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    ProcessResult gone = morl({"state", "rm", "--socket", daemon.dir() + "/none.sock", "web"});
    // Nobody answers at that socket, and the removal succeeds all the same. This is the opposite
    // of the unclear answer above, where a daemon was there and a job remained possible.
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_FALSE(fileExists(state));
    EXPECT_EQ(morl({"apply", project("web")}).status, 0);
    // The record was not read before this point, so it holds all three applies of web. Each one
    // created a, because the state had been removed in between; with a state kept, the later ones
    // would have been compares.
    EXPECT_EQ(actions("web"), "create a\ncreate a\ncreate a\n") << "each job started over";
}

// Every command that reads the state must name the file, the position and the way out, whether it
// needs one project or, like state list, all of them.
TEST_F(ClientTest, AnUnreadableStateFileIsNamedWithTheWayOut) {
    write("web/a.yaml", "kind: file\nid: a\n");
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    // A state file broken by hand: a tab on its second line.
    {
        std::ofstream out(daemon.statePath("web"), std::ios::trunc);
        out << "kind: file\n\tid: a\n";
    }
    const std::string path = "/var/lib/morl/state/" + std::string(Daemon::machineID) + "/web.yaml";
    const std::string named = "morl: cannot read the state file of web: " + path +
                              ":2:1: found a tab character that violates indentation";
    const std::string wayOut = "morl: to start over, remove it with: morl state rm web (its next "
                               "job creates every entity again); or repair " +
                               path + "\n";
    // Apply gives 1 here, not its 2 for bad input: the documents are fine, and it is the machine's
    // own state that cannot be read.
    const std::pair<std::vector<std::string>, int> commands[] = {
        {{"apply", project("web")}, 1},
        {{"plan", project("web")}, 1},
        {{"state", "show", "web"}, 1},
        {{"state", "list"}, 1},
    };
    for (const auto& [args, status] : commands) {
        SCOPED_TRACE(args.front());
        ProcessResult r = morl(args);
        EXPECT_EQ(r.status, status);
        EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(wayOut), std::string::npos) << r.err;
    }
    EXPECT_FALSE(jobOpen()) << "apply sent nothing";
    // Only the create of the first apply is on record, so the failing commands ran no script.
    EXPECT_EQ(actions("web"), "create a\n");
}

TEST_F(ClientTest, JsonNamesTheFailedEntityAndAFailedSave) {
    write("web/a.yaml", "kind: file\nid: a\n---\nkind: file\nid: b\n");
    // The events of a type, in order.
    auto events = [](const std::string& out, std::string_view type) {
        // Each line is parsed without an error code, so a line that is not JSON throws and fails
        // the test, and is not skipped unnoticed.
        std::vector<json::object> all;
        for (const std::string& line : lines(out)) {
            json::object event = json::parse(line).as_object();
            if (event.at("type").as_string() == type)
                all.push_back(std::move(event));
        }
        return all;
    };
    struct Failing {
        const char* what;
        std::string documents;
        const char* marker;
        const char* id;
        const char* action;
        // Only tested for being empty. If it is not, exactly one created or unchanged event is
        // expected for the other entity.
        const char* succeeded; // the type of the other entity's event
    };
    // The second case starts from the state the first one leaves. There a is already stored, so v:
    // 2 makes it an update; that fails first and the run stops before b, which is why no entity
    // succeeds.
    const Failing cases[] = {
        {"a first job, the second create fails", "kind: file\nid: a\n---\nkind: file\nid: b\n",
         "fail-b", "b", "create", "created"},
        {"a changed a fails before b's compare",
         "kind: file\nid: a\nv: 2\n---\nkind: file\nid: b\n", "fail-a", "a", "update", ""},
    };
    for (const Failing& c : cases) {
        SCOPED_TRACE(c.what);
        write("web/a.yaml", c.documents);
        write(std::string("web/") + c.marker, "");
        ProcessResult r = morl({"apply", "--json", project("web")});
        EXPECT_EQ(r.status, 1);
        std::vector<json::object> failed = events(r.out, "failed");
        ASSERT_EQ(failed.size(), 1u) << r.out;
        EXPECT_EQ(failed[0].at("id"), json::value(c.id));
        EXPECT_EQ(failed[0].at("kind"), json::value("file"));
        EXPECT_EQ(failed[0].at("action"), json::value(c.action));
        EXPECT_EQ(failed[0].at("fatal"), json::value(true));
        // In the first case a was created before b failed, which gives one event. In the second
        // the run ended at a, which gives none.
        EXPECT_EQ(events(r.out, "created").size() + events(r.out, "unchanged").size(),
                  std::string(c.succeeded).empty() ? 0u : 1u)
            << r.out;
        std::vector<json::object> verdict = events(r.out, "verdict");
        ASSERT_EQ(verdict.size(), 1u);
        EXPECT_EQ(verdict[0].at("class"), json::value("failed"));
        EXPECT_EQ(verdict[0].at("failed").at("id"), json::value(c.id));
        std::vector<json::object> summary = events(r.out, "summary");
        ASSERT_EQ(summary.size(), 1u);
        // The summary has one row per host, and a local run has a single one.
        const json::value& row = summary[0].at("hosts").at(0);
        EXPECT_EQ(std::string(row.at("reason").as_string()),
                  "the " + std::string(c.action) + " of " + c.id + " (file) failed: exit status 1");
        // The summary on standard error names the entity next to the verdict.
        EXPECT_NE(r.err.find("1 failed: the " + std::string(c.action) + " of " + c.id + " (file)"),
                  std::string::npos)
            << r.err;
        // Removing the marker and applying again completes the project, so the next case finds
        // both entities stored and can fail only for its own reason.
        std::remove((project("web") + "/" + c.marker).c_str());
        ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    }
    // A third value for v gives the next run an update, so there is something new that the state
    // would have to record.
    write("web/a.yaml", "kind: file\nid: a\nv: 3\n---\nkind: file\nid: b\n");
    actions("web");

    // The temporary state file cannot be written: every action ran, the save failed.
    std::string tmp = daemon.statePath("web") + ".tmp";
    std::filesystem::create_directories(tmp.substr(0, tmp.rfind('/')));
    // A directory in the place of the temporary file makes opening it for writing fail. Taking
    // away permissions would not do, as they do not hold back root.
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    ProcessResult unsaved = morl({"apply", "--json", project("web")});
    EXPECT_EQ(unsaved.status, 1);
    EXPECT_EQ(actions("web"), "update a\ncompare b\n");
    std::vector<json::object> verdict = events(unsaved.out, "verdict");
    ASSERT_EQ(verdict.size(), 1u) << unsaved.out;
    EXPECT_EQ(verdict[0].at("saveFailed"), json::value(true));
    // No entity failed, so the verdict must not carry the field at all; an empty one would read as
    // a failure without a name. The summary accordingly counts one updated, one unchanged and none
    // failed, while the exit status is still 1.
    EXPECT_EQ(verdict[0].if_contains("failed"), nullptr);
    EXPECT_EQ(verdict[0].at("summary").at("updated"), json::value(1));
    EXPECT_EQ(verdict[0].at("summary").at("unchanged"), json::value(1));
    EXPECT_EQ(verdict[0].at("summary").at("failed"), json::value(0));
    EXPECT_TRUE(events(unsaved.out, "failed").empty()) << unsaved.out;
    EXPECT_NE(unsaved.err.find("every action ran, but the state file "), std::string::npos)
        << unsaved.err;
    // The word belongs to runs cut short at an action. Here the run reached its end, and the
    // message must not suggest otherwise.
    EXPECT_EQ(unsaved.err.find("stopped"), std::string::npos) << unsaved.err;
    ::rmdir(tmp.c_str());
}

// Two directories of the same name are one project id: the second is refused before anything
// is sent, until it takes the project over; a state kept before sources were takes its first.
TEST_F(ClientTest, AProjectAppliedFromElsewhereIsRefusedUntilAdopted) {
    write("one/shop/a.yaml", "kind: file\nid: a\n");
    write("two/shop/a.yaml", "kind: file\nid: b\n");
    // Both paths end in shop and so give the same project id, although the documents differ.
    const std::string one = project("one/shop"), two = project("two/shop");
    ASSERT_EQ(morl({"apply", one}).status, 0);
    actions("one/shop");
    // Names both directories, the recorded one first, and the two options that lead out of it.
    const std::string refusal = "morl: project shop was applied from " + one + "; this is " + two +
                                " (use --project to name another project, or --adopt to take it "
                                "over)\n";
    for (const char* command : {"apply", "plan"}) {
        SCOPED_TRACE(command);
        ProcessResult r = morl({command, two});
        EXPECT_EQ(r.status, std::string(command) == "apply" ? 2 : 1) << r.err;
        EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(actions("two/shop"), "") << "nothing was sent";
    EXPECT_NE(readFile(daemon.statePath("shop")).find("id: a\n"), std::string::npos);

    // Another id for the second: a project of its own.
    EXPECT_EQ(morl({"plan", "--project", "shop2", two}).status, 2);
    ProcessResult adopted = morl({"apply", "--adopt", two});
    EXPECT_EQ(adopted.status, 0) << adopted.err;
    // Taking over means that the stored entities are measured against the new documents: a is not
    // among them and is deleted, b is created. This is what the refusal protects against when the
    // clash is an accident.
    EXPECT_EQ(actions("two/shop"), "delete a\ncreate b\n");
    EXPECT_EQ(morl({"apply", one}).status, 2) << "the first is now the other one";

    // A state with no source kept takes the next one without a word.
    std::string kept = daemon.statePath("shop");
    // The source is kept beside the state under the same name with another ending: shop.yaml
    // becomes shop.source.
    kept.replace(kept.rfind('.'), std::string::npos, ".source");
    // Without this stop, a changed file name would make the removal below do nothing, and the case
    // of a missing source would go untested.
    ASSERT_TRUE(fileExists(kept)) << kept;
    std::remove(kept.c_str());
    ProcessResult silent = morl({"apply", one});
    EXPECT_EQ(silent.status, 0) << silent.err;
    EXPECT_EQ(silent.err.find("applied from"), std::string::npos) << silent.err;
    // The silent apply wrote the source again, so from here on the check holds for the first
    // directory.
    EXPECT_EQ(readFile(kept), one + "\n");
}

// A kind that says what became of each entity it deletes: kept for ids starting with k, already
// gone for g, a failure for f, removed otherwise.
const char* tidyScript = R"(#!/bin/sh
echo "$1 $2" >> "$MORL_PWD/actions"
[ "$1" = delete ] || exit 0
case "$2" in
k*) echo "tidy /srv/$2: kept: not empty" ;;
g*) echo "tidy /srv/$2: already gone" ;;
f*) echo "cannot delete $2"; exit 1 ;;
*) echo "tidy /srv/$2: removed" ;;
esac
)";

// The kind's script prints a different result depending on the first letter of the id. Destroy has
// to count these printed results, because the delete of a kept entity exits with 0 just like that
// of a removed one.
TEST_F(ClientTest, DestroyRunsTheDeletesCountsWhatTheyDidAndForgetsTheProject) {
    daemon.addScript("tidy", tidyScript);
    std::string docs;
    // The four ids give two removed, one kept and one already gone. They also make the order
    // visible, since deletes run from the last stored to the first.
    for (const char* id : {"r1", "k1", "g1", "r2"})
        docs += std::string("---\nkind: tidy\nid: ") + id + "\n";
    write("web/a.yaml", docs);
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    actions("web");

    // Without a terminal to ask on, nothing is deleted unless --yes.
    ProcessResult asked = morl({"destroy", project("web")});
    EXPECT_EQ(asked.status, 2);
    EXPECT_NE(asked.err.find("there is no terminal to ask on: give --yes to destroy web"),
              std::string::npos)
        << asked.err;
    // The question could not be asked, so it counts as not confirmed, and no delete may have been
    // run.
    EXPECT_EQ(actions("web"), "");

    ProcessResult r = morl({"destroy", "--yes", project("web")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The deletes as plan shows them, in the order the run takes them: last stored first.
    EXPECT_TRUE(r.out.starts_with("- delete  r2 (tidy)\n- delete  g1 (tidy)\n"
                                  "- delete  k1 (tidy)\n- delete  r1 (tidy)\n"))
        << r.out;
    EXPECT_EQ(actions("web"), "delete r2\ndelete g1\ndelete k1\ndelete r1\n");
    EXPECT_NE(r.err.find("morl: web: 2 removed, 1 kept, 1 already gone\n"), std::string::npos)
        << r.err;
    // Even with k1 kept on the machine the state is gone: a delete that exits with 0 counts as
    // done, whatever it kept.
    EXPECT_FALSE(fileExists(daemon.statePath("web")));
    // Names the project by id alone, since destroy works from the stored state and needs no
    // directory.
    ProcessResult again = morl({"destroy", "--yes", "--project", "web"});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.err.find("no state of web on this machine: nothing to destroy"),
              std::string::npos)
        << again.err;

    // A delete that fails keeps the state with what was not deleted.
    write("web/a.yaml", "kind: tidy\nid: r3\n---\nkind: tidy\nid: f1\n---\nkind: tidy\nid: r4\n");
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    actions("web");
    ProcessResult failed = morl({"destroy", "--yes", "--project", "web"});
    EXPECT_EQ(failed.status, 1);
    // The deletes go r4, f1, r3. The run stops at f1, so r3 is not reached.
    EXPECT_EQ(actions("web"), "delete r4\ndelete f1\n");
    EXPECT_NE(failed.err.find("1 removed, 0 kept, 0 already gone, 1 failed: the delete of f1"),
              std::string::npos)
        << failed.err;
    std::string kept = readFile(daemon.statePath("web"));
    EXPECT_NE(kept.find("id: r3\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("id: f1\n"), std::string::npos) << kept;
    // The state was saved with r4 taken out, so a later destroy starts at f1 and does not repeat a
    // delete already done.
    EXPECT_EQ(kept.find("id: r4\n"), std::string::npos) << kept;
}

// A check over deletes, creates, updates, compares, blocks and triggers runs compares only and
// leaves the state as it was; each difference shows under its entity, then the summary.
TEST_F(ClientTest, CheckRunsOnlyComparesAndShowsEachDifferenceUnderItsEntity) {
    // Unchanged in both versions, yet updated on every run because it declares blocks, and its
    // trigger leads to an update of f. It appears in the output of check without counting as a
    // difference.
    const std::string c = "kind: file\nid: c\nannotations:\n    blocks: []\n    triggers: [f]\n";
    write("web/a.yaml", "kind: file\nid: a\n---\nkind: file\nid: b\n---\n" + c +
                            "---\nkind: file\nid: d\n---\nkind: file\nid: f\n");
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    actions("web");
    // Against the stored a, b, c, d and f this drops d, changes b and adds e, while the marker
    // below makes a drift. That is one difference of each sort.
    write("web/a.yaml", "kind: file\nid: a\n---\nkind: file\nid: b\nv: 2\n---\n" + c +
                            "---\nkind: file\nid: e\n---\nkind: file\nid: f\n");
    write("web/drift-a", "");
    const std::string state = readFile(daemon.statePath("web"));

    ProcessResult r = morl({"check", project("web")});
    EXPECT_EQ(r.status, 2) << r.err;
    // The four differences are d, a, b and e. The repeated update of c and the triggered one of f
    // are listed but not counted, and both entities are in sync by their compares, hence "2 in
    // sync".
    EXPECT_EQ(r.out, "Would delete d\n"
                     "Drifted: a\n"
                     "    compare a\n"
                     "Would update b\n"
                     "Would update c (it declares blocks: updated on every run)\n"
                     "Would create e\n"
                     "Would trigger update of f\n"
                     "[morl] Check found 4 differences for web\n"
                     "web: 1 drifted, 1 to create, 1 to update, 1 to delete, 2 in sync, 1 updated "
                     "on every run, 1 triggered updates\n");
    // Only a, c and f are compared. That b and e need work follows from the documents and the
    // state, so no script is asked about them, and none is run for d.
    EXPECT_EQ(actions("web"), "compare a\ncompare c\ncompare f\n");
    EXPECT_EQ(readFile(daemon.statePath("web")), state);

    ProcessResult quiet = morl({"check", "--quiet", project("web")});
    EXPECT_EQ(quiet.status, 2);
    EXPECT_EQ(quiet.out, "web: 1 drifted, 1 to create, 1 to update, 1 to delete, 2 in sync, 1 "
                         "updated on every run, 1 triggered updates\n");

    ProcessResult events = morl({"check", "--json", project("web")});
    EXPECT_EQ(events.status, 2);
    std::vector<std::string> seen;
    json::object drifted, verdict, summary;
    const DocumentedEvents docs = documentedEvents();
    for (const std::string& line : lines(events.out)) {
        json::object event = json::parse(line).as_object();
        // An empty result means that the event holds nothing beyond what the manual lists for
        // check.
        EXPECT_EQ(undocumented(event, docs, "check", false), "") << line;
        std::string type(event.at("type").as_string());
        if (event.contains("id"))
            type += " " + std::string(event.at("id").as_string()) + " " +
                    std::string(event.at("kind").as_string());
        seen.push_back(type);
        if (type.starts_with("drifted"))
            drifted = event;
        if (type == "verdict")
            verdict = event;
        if (type == "summary")
            summary = event;
    }
    // The entity f appears twice, first as in sync by its own compare and then as the target of
    // c's trigger; c itself is reported only as an update.
    const std::vector<std::string> expected = {"would_delete d file",
                                               "drifted a file",
                                               "would_update b file",
                                               "would_update c file",
                                               "would_create e file",
                                               "in_sync f file",
                                               "would_trigger f file",
                                               "verdict",
                                               "summary"};
    EXPECT_EQ(seen, expected) << events.out;
    EXPECT_EQ(drifted.at("lines"), json::parse(R"(["compare a"])"));
    EXPECT_EQ(verdict.at("counts").at("differences"), json::value(4));
    EXPECT_EQ(summary.at("hosts").at(0).at("verdict"), json::value("differences"));

    // Applied, the machine is in sync; what declares blocks is still said.
    std::remove((project("web") + "/drift-a").c_str());
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    actions("web");
    ProcessResult clean = morl({"check", project("web")});
    // Status 0 although an update and a trigger are listed: what would run on every apply is not a
    // difference. Counting it would keep such a project from ever being in sync.
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, "Would update c (it declares blocks: updated on every run)\n"
                         "Would trigger update of f\n"
                         "[morl] Check found no difference for web\n"
                         "web: 0 drifted, 0 to create, 0 to update, 0 to delete, 5 in sync, 1 "
                         "updated on every run, 1 triggered updates\n");

    // A compare that cannot tell fails the check; a daemon out of reach is 4.
    daemon.addScript("broken", "#!/bin/sh\n[ \"$1\" = compare ] || exit 0\n"
                               "echo \"no way to look at $2\"\nexit 3\n");
    // The script exits with 0 for a create, so the entity can be stored, and with 3 for a compare.
    // The recording script signals drift with 1; a 3 is not taken for drift but fails the check,
    // with the script's own line shown first.
    write("odd/a.yaml", "kind: broken\nid: x\n");
    std::string dir = project("odd");
    ASSERT_EQ(morl({"apply", dir}).status, 0);
    ProcessResult broken = morl({"check", dir});
    EXPECT_EQ(broken.status, 1) << broken.out << broken.err;
    EXPECT_NE(broken.out.find("no way to look at x\n[morl] Check failed: "), std::string::npos)
        << broken.out;
    EXPECT_EQ(morl({"check", "--socket", "/nowhere.sock", project("web")}).status, 4);
}

// apply --json as morl(1) documents it: every event with its documented fields, every action
// of the run typed once, the verdict and the summary last.
TEST_F(ClientTest, ApplyJsonHasTheFieldsItsManualDocuments) {
    const DocumentedEvents docs = documentedEvents();
    // The loops below look up "apply" and "check" by key, so the test stops here if the manual
    // could not be read as expected.
    ASSERT_TRUE(docs.contains("apply") && docs.contains("check"));
    for (const char* type : {"running", "line", "created", "updated", "deleted", "unchanged",
                             "repaired", "triggered", "skipped", "failed", "verdict", "summary"})
        EXPECT_TRUE(docs.at("apply").contains(type)) << type;

    write("web/a.yaml", "kind: file\nid: a\n---\nkind: file\nid: b\n---\nkind: file\nid: c\n"
                        "---\nkind: file\nid: t\n");
    ProcessResult first = morl({"apply", "--json", project("web")});
    // Set up so that one run meets five outcomes: c is gone, a changed and names t, b drifts, t is
    // as before, and the new d fails.
    write("web/a.yaml", "kind: file\nid: a\nv: 2\nannotations:\n    triggers: [t]\n---\n"
                        "kind: file\nid: b\n---\nkind: file\nid: t\n---\nkind: file\nid: d\n");
    write("web/drift-b", "");
    write("web/fail-d", "");
    ProcessResult second = morl({"apply", "--json", project("web")});
    // Both markers go before the third run, which is to complete what the second left undone.
    std::remove((project("web") + "/fail-d").c_str());
    std::remove((project("web") + "/drift-b").c_str());
    ProcessResult third = morl({"apply", "--json", project("web")});
    // A failure of a document that declares blocks holds back what they name.
    write("web/a.yaml", "kind: file\nid: a\nv: 3\nannotations:\n    triggers: [t]\n---\n"
                        "kind: file\nid: b\n---\nkind: file\nid: t\n---\nkind: file\nid: d\n"
                        "---\nkind: file\nid: k\nannotations:\n    blocks: [z]\n---\n"
                        "kind: file\nid: z\n");
    write("web/fail-k", "");
    ProcessResult fourth = morl({"apply", "--json", project("web")});
    // Ties a finished run to the typed action events expected from it; the results are looked at
    // only after all four runs are over.
    struct Run {
        const ProcessResult* result;
        std::vector<std::string> actions; // the typed action events, in order
    };
    // Compare the two failures. When d fails, the run stops and t is not triggered. When k fails,
    // which declares blocks, only the z it names is skipped, and the run goes on to the update
    // that a triggers.
    const Run runs[] = {
        {&first, {"created a", "created b", "created c", "created t"}},
        {&second, {"deleted c", "updated a", "repaired b", "unchanged t", "failed d"}},
        // The second run stopped before the update a's change triggers: a kept its stored
        // form, so this run changes it again and triggers t.
        {&third, {"updated a", "unchanged b", "unchanged t", "created d", "triggered t"}},
        {&fourth,
         {"updated a", "unchanged b", "unchanged t", "unchanged d", "failed k", "skipped z",
          "triggered t"}},
    };
    for (const Run& run : runs) {
        std::vector<std::string> actions, order;
        for (const std::string& line : lines(run.result->out)) {
            json::object event = json::parse(line).as_object();
            EXPECT_EQ(undocumented(event, docs, "apply", false), "") << line;
            std::string type(event.at("type").as_string());
            if (type != "line")
                order.push_back(type);
            if (event.contains("id"))
                actions.push_back(type + " " + std::string(event.at("id").as_string()));
        }
        EXPECT_EQ(actions, run.actions) << run.result->out;
        // Needed before the indexing below, which reaches for the last but one element.
        ASSERT_GE(order.size(), 3u);
        EXPECT_EQ(order.front(), "running");
        EXPECT_EQ(order[order.size() - 2], "verdict");
        EXPECT_EQ(order.back(), "summary");
    }
}

// The fields a document marks sensitive never show in a plan, as text or as JSON.
TEST_F(ClientTest, PlanShowsSensitiveFieldsAsTheMark) {
    // The old and the new value of the field begin alike, so one search covers both versions and
    // any diff between them. The field port has no mark and is there for contrast.
    write("web/a.yaml", "kind: file\nid: a\nsensitive: [token]\ntoken: hunter22\nport: 80\n");
    ProcessResult created = morl({"plan", project("web")});
    ProcessResult createdJson = morl({"plan", "--json", project("web")});
    ASSERT_EQ(morl({"apply", project("web")}).status, 0);
    write("web/a.yaml", "kind: file\nid: a\nsensitive: [token]\ntoken: hunter33\nport: 81\n");
    ProcessResult changed = morl({"plan", project("web")});
    ProcessResult changedJson = morl({"plan", "--json", project("web")});
    for (const ProcessResult* r : {&created, &createdJson, &changed, &changedJson}) {
        EXPECT_EQ(r->out.find("hunter"), std::string::npos) << r->out;
        EXPECT_NE(r->out.find("(sensitive)"), std::string::npos) << r->out;
    }
    // The plan says that the field changes without giving either value. The change of port in the
    // same document is still shown in full.
    EXPECT_NE(changed.out.find("token: (sensitive) changes"), std::string::npos) << changed.out;
    EXPECT_NE(changed.out.find("+ port: 81"), std::string::npos) << changed.out;
}

// A secret's value never shows in what the client prints, whatever a kind prints of it: not
// in the run's lines, its JSON events, the summary or a plan.
TEST_F(ClientTest, ASecretNeverShowsInWhatTheClientPrints) {
    // Prints the value twice, first in the document under its field name and then on a line that
    // starts with "using " instead. Hiding by field name would miss the second, so the value
    // itself has to be recognised in the run's lines.
    daemon.addScript("leak", "#!/bin/sh\n/bin/cat \"$MORL_DOCUMENT\"\n"
                             "/bin/sed -n 's/^secret: /using /p' \"$MORL_DOCUMENT\"\n");
    write("sec/secrets.yaml", "token: hunter22\n");
    // A kind without a field table here is not marked by the client: the document says it.
    write("sec/a.yaml", "kind: leak\nid: a\nsensitive: [secret]\nsecret: \"{{token}}\"\n");
    // The later checks pick results by position: 0 and 1 are the first plans, 2 the apply, 3 the
    // plan after the value changed, and 4 the second apply as JSON.
    std::vector<ProcessResult> runs = {morl({"plan", project("sec")}),
                                       morl({"plan", "--json", project("sec")}),
                                       morl({"apply", project("sec")})};
    // Only the secrets file changes. The document's own text stays the same, so a change in the
    // plan shows that it compares the values filled in.
    write("sec/secrets.yaml", "token: hunter33\n");
    runs.push_back(morl({"plan", project("sec")}));
    runs.push_back(morl({"apply", "--json", project("sec")}));
    for (const ProcessResult& r : runs) {
        EXPECT_EQ(r.out.find("hunter"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("hunter"), std::string::npos) << r.err;
    }
    EXPECT_NE(runs[2].out.find("using (sensitive)"), std::string::npos) << runs[2].out;
    EXPECT_NE(runs[3].out.find("secret: (sensitive) changes"), std::string::npos) << runs[3].out;
    EXPECT_NE(runs[4].out.find("using (sensitive)"), std::string::npos) << runs[4].out;
}

// What a kind, a state file or a document holds reaches the terminal as text: control
// sequences shown escaped, in JSON as JSON escapes them.
TEST_F(ClientTest, ControlSequencesFromKindsAndStateReachTheTerminalAsText) {
    // The line printed holds escape, bell and carriage return characters and the byte 0xff, which
    // is not valid UTF-8, so both the escaping for a terminal and the JSON form are put to work.
    daemon.addScript("shout", "#!/bin/sh\n"
                              "printf 'target changed from /a\\033]0;owned\\007\\033[2J\\033[8m"
                              "\\rtext\\xff to /b\\n'\n");
    write("loud/a.yaml", "kind: shout\nid: a\ntext: \"\\e]52;c;eA==\\a\"\n");
    ProcessResult plan = morl({"plan", project("loud")});
    ProcessResult applied = morl({"apply", project("loud")});
    ProcessResult events = morl({"apply", "--json", project("loud")});
    // A project named by a state file someone else wrote.
    std::string odd = daemon.statePath("odd\x1b[2J");
    // The copied content is valid; the one unusual thing is the escape character in the file name,
    // which the list takes the project id from.
    std::ofstream(odd) << readFile(daemon.statePath("loud"));
    ProcessResult listed = morl({"state", "list"});
    ProcessResult quiet = morl({"state", "list", "--quiet"});
    for (const ProcessResult* r : {&plan, &applied, &events, &listed, &quiet}) {
        // Searches both outputs of all five commands for the raw escape byte, wherever in the
        // output it might have come through.
        EXPECT_EQ(r->out.find('\x1b'), std::string::npos) << r->out;
        EXPECT_EQ(r->err.find('\x1b'), std::string::npos) << r->err;
        EXPECT_EQ(r->out.find('\x07'), std::string::npos) << r->out;
    }
    EXPECT_EQ(applied.status, 0) << applied.err;
    // The line's text is complete, with each control character replaced by a visible form: \x1b,
    // \x07, \r and \xff.
    EXPECT_NE(
        applied.out.find("target changed from /a\\x1b]0;owned\\x07\\x1b[2J\\x1b[8m\\rtext\\xff "
                         "to /b\n"),
        std::string::npos)
        << applied.out;
    // In JSON the control characters use JSON's own escapes, so a parser gets the original bytes
    // back. The byte 0xff has no such form in UTF-8 text; it is written as the four characters
    // \xff, with the backslash doubled.
    EXPECT_NE(events.out.find(R"("text":"target changed from /a\u001b]0;owned\u0007\u001b[2J)"
                              R"(\u001b[8m\rtext\\xff to /b")"),
              std::string::npos)
        << events.out;
    // Escaping must not break the framing: each line is still one complete JSON object.
    for (const std::string& line : lines(events.out))
        EXPECT_TRUE(json::parse(line).is_object()) << line;
    EXPECT_NE(listed.out.find("odd\\x1b[2J "), std::string::npos) << listed.out;
    // Even --quiet, meant for use by other programs, prints the id in its escaped form and so
    // keeps to one line per project.
    EXPECT_NE(quiet.out.find("odd\\x1b[2J\n"), std::string::npos) << quiet.out;
}

} // namespace
} // namespace morl::testing
