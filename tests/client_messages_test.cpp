// The client's words: command lines it does not understand, ids it will not send, YAML errors
// placed where they are, and the daemon's status answer.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/project/ids.h"
#include "client/project/yaml_errors.h"
#include "client/summary.h"
#include "client/usage.h"
// By its path: the daemon has a status.h of its own, found first.
#include "client/status.h"

namespace morl::client {
namespace {

// Calls the client's parsing and wording functions directly, with literal inputs, and compares the
// results with exact texts or parsed values, so a change of wording in the client has to be made
// here too. Several tests walk a local table of cases through one loop body and stream the input
// into the failure message, because the failing line alone would not tell the row. The tests need
// no order among themselves, and the command list below is read by the first one alone. Messages
// list the names in the order given here.
const std::vector<CommandName> commands = {
    {"apply", {}}, {"plan", {}}, {"fmt", {}}, {"state", {{"list", {}}, {"show", {}}, {"rm", {}}}},
    {"abort", {}}, {"help", {}},
};

// help is turned into a trailing --help: help state rm becomes state rm --help, and options in
// front of it stay in front. A word counts as the command only in the command's place, so the help
// in apply --project help - is an option's value and stays.
TEST(CommandLine, HelpIsRewrittenAndUnknownCommandsAreCaught) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> parsed; // when understood
        std::string unknown;             // the message otherwise
    };
    // In the row with --socket /s pln x the value /s is skipped and pln is the word complained
    // about; with --socket /s alone nothing is left, which gives the same message as no arguments
    // at all.
    const Case cases[] = {
        {{"aply", "x"}, {}, "unknown command \"aply\" (did you mean \"apply\"?)"},
        {{"--socket", "/s", "pln", "x"}, {}, "unknown command \"pln\" (did you mean \"plan\"?)"},
        {{"state", "lst"}, {}, "unknown command \"state lst\" (did you mean \"state list\"?)"},
        {{"frobnicate"},
         {},
         "unknown command \"frobnicate\" (the commands: apply, plan, fmt, state, abort, help)"},
        {{"help", "aply"}, {}, "unknown command \"aply\" (did you mean \"apply\"?)"},
        {{"help"}, {"--help"}, ""},
        {{"help", "apply"}, {"apply", "--help"}, ""},
        {{"--socket=/s", "help", "state", "rm"}, {"--socket=/s", "state", "rm", "--help"}, ""},
        {{"help", "help"}, {"--help"}, ""},
        {{"apply", "--project", "help", "-"}, {"apply", "--project", "help", "-"}, ""},
        {{"state", "show", "x"}, {"state", "show", "x"}, ""},
        {{"state", "--help"}, {"state", "--help"}, ""},
        {{"--version"}, {"--version"}, ""},
        {{}, {}, "a command is required (apply, plan, fmt, state, abort, help); see morl --help"},
        {{"--socket", "/s"},
         {},
         "a command is required (apply, plan, fmt, state, abort, help); see morl --help"},
        {{"state"}, {}, "state needs a command (list, show, rm); see morl state --help"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        CommandLine line = triageCommandLine(c.args, commands);
        if (c.unknown.empty()) {
            // What follows << is evaluated only when the expectation fails, which is when mistake
            // holds a value, so the dereference is valid.
            EXPECT_FALSE(line.mistake) << shown << *line.mistake;
            EXPECT_EQ(line.args, c.parsed) << shown;
        } else {
            EXPECT_EQ(line.mistake.value_or("(understood)"), c.unknown) << shown;
        }
    }
}

TEST(CommandLine, SuggestionsAreCloseOrUniquePrefixes) {
    const std::vector<std::string> names = {"apply", "abort", "plan", "state", "status"};
    EXPECT_EQ(closestName("aply", names), "apply");
    EXPECT_EQ(closestName("abrot", names), "abort");
    EXPECT_EQ(closestName("pla", names), "plan");
    EXPECT_EQ(closestName("stats", names), "state"); // the first of two at one edit
    EXPECT_EQ(closestName("zzzzzz", names), std::nullopt);
    EXPECT_EQ(closestName("x", names), std::nullopt);
    // stat begins both state and status, so it is no unique prefix; state wins by distance, one
    // added letter against two.
    EXPECT_EQ(closestName("stat", names), "state");
}

TEST(Ids, ControlCharactersAreRefusedAndEscaped) {
    struct Case {
        std::string id;
        bool refused;
        std::string escaped;
    };
    // The row with a zero byte passes its length, since a std::string made from the bare literal
    // would end after the a. A backslash is no control character, so its id is accepted, but it is
    // doubled when escaped: otherwise a typed \x1b and a real escape byte would read the same.
    const Case cases[] = {
        {"web-1", false, "web-1"},
        {"a b/ü", false, "a b/ü"},
        {"a\nb", true, "a\\nb"},
        {"a\tb\r", true, "a\\tb\\r"},
        {std::string("a\0b", 3), true, "a\\x00b"},
        {"\x1b[31m", true, "\\x1b[31m"},
        {"del\x7f", true, "del\\x7f"},
        {"back\\slash", false, "back\\\\slash"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapedID(c.id), c.escaped);
        Result<void> checked = checkIDCharacters("id", c.id);
        EXPECT_EQ(!checked, c.refused) << c.escaped;
        if (!checked) {
            EXPECT_EQ(checked.error().text.find('\n'), std::string::npos)
                << "the message is one line";
        }
    }
}

TEST(YamlErrors, PlacedByLineAndColumn) {
    struct Case {
        std::string content;
        std::string message;
    };
    const Case cases[] = {
        {"kind: f\nid: a\n\tx: 1\n", "f.yaml:3:1: found a tab character that violates indentation"},
        {"kind: f\nid: [a, b]\n", "f.yaml:2:5: id: expected a text, found a sequence"},
        {"kind: {a: 1}\nid: a\n", "f.yaml:1:7: kind: expected a text, found a mapping"},
        {"kind: f\nid: a\nannotations: [x]\n",
         "f.yaml:3:14: annotations: expected a mapping, found a sequence"},
        {"kind: f\nid: a\nannotations:\n  pwd: [x]\n",
         "f.yaml:4:8: annotations.pwd: expected a text, found a sequence"},
        {"kind: f\nid: a\n? [x]\n: 1\n", "f.yaml:3:3: key: expected a text, found a sequence"},
        {"kind: f\nid: a\nx: 1\nx: 2\n", "f.yaml:4:1: x: set again (first on line 3)"},
        {"kind: f\nid: &a [1]\n", "f.yaml:2:5: id: expected a text, found a sequence"},
        {"kind: f\nid: \"a\n", "f.yaml:3:1: found unexpected end of stream"},
    };
    // The reader's text is the same for all rows and matches none of the expected messages, so a
    // match shows that the place was found by going through the content again.
    for (const Case& c : cases) {
        // Only the reader's failure leads here; its own text is the fallback.
        EXPECT_EQ(describeYamlError("f.yaml", c.content, Error{"yaml: line 1: x"}), c.message)
            << c.content;
    }
}

TEST(YamlErrors, TheReadersOwnTextWhenNothingIsFoundAgain) {
    // Values inside the inline rest that the reader cannot decode are its own to tell.
    EXPECT_EQ(describeYamlError("f.yaml", "kind: f\nid: a\nx: !!int abc\n",
                                Error{"yaml: line 3: cannot decode !!str `abc` as a !!int"}),
              "f.yaml:3: cannot decode !!str `abc` as a !!int");
    EXPECT_EQ(describeYamlError("-", "kind: f\n",
                                Error{"yaml: unmarshal errors:\n  line 1: one\n  line 12: two"}),
              "-:1: one\n-:12: two");
    EXPECT_EQ(describeYamlError("f.yaml", "kind: f\n",
                                Error{"yaml: document contains excessive aliasing"}),
              "f.yaml: document contains excessive aliasing");
}

TEST(DaemonStatus, OnlyAClearAnswerIsTaken) {
    struct Case {
        std::string body;
        std::optional<std::string> state; // nullopt: not a status
        std::string project;
        std::optional<std::uint64_t> chunks, done;
        std::string action;
    };
    // idle needs no project, but running without one is no status at all. A project that is a list
    // spoils the whole answer, while chunks: -1 only leaves the count out.
    const Case cases[] = {
        {"state: idle\n", "idle", "", {}, {}, ""},
        {"state: collecting\nproject: web\nsince: 2026-12-15T22:00:00Z\nchunks: 2\n",
         "collecting",
         "web",
         2,
         {},
         ""},
        {"state: running\nproject: \"a b\"\naction: create x (file)\ndone: 1\n",
         "running",
         "a b",
         {},
         1,
         "create x (file)"},
        // A project id that reads as a number is still the id's text.
        {"state: running\nproject: \"123\"\ndone: 0\n", "running", "123", {}, 0, ""},
        // A negative count is no count.
        {"state: collecting\nproject: web\nchunks: -1\n", "collecting", "web", {}, {}, ""},
        {"state: running\n", std::nullopt, "", {}, {}, ""},
        {"state: running\nproject: [web]\n", std::nullopt, "", {}, {}, ""},
        {"Data accepted\n", std::nullopt, "", {}, {}, ""},
        {"No active provisioning jobs, sending data impossible\n", std::nullopt, "", {}, {}, ""},
        {"state: sleeping\nproject: web\n", std::nullopt, "", {}, {}, ""},
        {"state: [idle]\n", std::nullopt, "", {}, {}, ""},
        {"- a\n", std::nullopt, "", {}, {}, ""},
        {"", std::nullopt, "", {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Result<DaemonStatus> status = parseStatus(c.body);
        ASSERT_EQ(bool(status), c.state.has_value());
        if (!status)
            continue;
        EXPECT_EQ(status.value().state, *c.state);
        EXPECT_EQ(status.value().project, c.project);
        EXPECT_EQ(status.value().chunks, c.chunks);
        // Comparing optionals keeps a count of 0 apart from no count: done: 0 must give 0, not an
        // empty value.
        EXPECT_EQ(status.value().done, c.done);
        EXPECT_EQ(status.value().action, c.action);
    }
}

// A failed open and a failed rename are both recognised by the state's path with .tmp added.
TEST(SaveFailure, TheVerdictNamesTheTemporaryStateFile) {
    const std::string path = "/var/lib/morl/state/m/web.yaml";
    EXPECT_TRUE(
        isSaveFailure("Provisioning failed: open " + path + ".tmp: permission denied", path));
    EXPECT_TRUE(isSaveFailure(
        "Provisioning failed: rename " + path + ".tmp " + path + ": read-only file system", path));
    EXPECT_FALSE(isSaveFailure("Provisioning failed: exit status 1", path));
    EXPECT_FALSE(isSaveFailure("Provisioning succeeded for web", path));
    // web2.yaml.tmp lies in the same directory and shares the start of the name, but it is another
    // file, so the whole path has to match.
    EXPECT_FALSE(
        isSaveFailure("Provisioning failed: open /var/lib/morl/state/m/web2.yaml.tmp: x", path));
}

// A state only root may read is fine: the advice is to become root, never to remove it.
TEST(UnreadableState, APermissionErrorSaysToBecomeRootAndNeverToRemoveTheState) {
    for (int errnum : {EACCES, EPERM}) {
        std::vector<std::string> lines =
            unreadableState("web", Error{"open /var/lib/morl/state/m/web.yaml: denied", errnum});
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "permission denied: the state is root's: run as root (or with "
                            "--become on hosts)");
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("state rm"), std::string::npos) << line;
    }
    // A state that does not decode is another matter: starting over is the way out.
    std::vector<std::string> broken = unreadableState("web", Error{"line 3: not a mapping", 0});
    ASSERT_EQ(broken.size(), 2u);
    EXPECT_NE(broken[1].find("morl state rm web"), std::string::npos) << broken[1];
}

} // namespace
} // namespace morl::client
