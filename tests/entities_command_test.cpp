// The command kind, driven as the daemon drives it, on a scratch directory.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/case_name.h"
#include "support/entity_runner.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

// Replaces left to right and resumes after the inserted text, so a replacement that contains the
// searched text is not expanded again: "a" to "aa" turns "aa" into "aaaa" and stops. The searched
// text must not be empty, since an empty one is found at every position and the loop would not
// end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Each test gets a fresh fixture, and so a scratch directory of its own. A test builds files
// there, passes a document to act(), and then reads the exit status, the printed text and the
// files the command left. Several tests change owners, so they need to run as root.
class CommandTest : public ::testing::Test {
public:
    TempDir scratch;
    DocumentFiles documents;

    std::string at(const std::string& relative) const { return scratch / relative; }

    // One action on the document yaml, "{dir}" standing for the scratch directory.
    ActionOutcome act(const std::string& action, std::string yaml) {
        // The placeholder is filled in before the document is written, so the kind sees real
        // absolute paths, inside shell texts as well.
        replaceAll(yaml, "{dir}", scratch.path());
        std::string path = scratch / "doc.yaml";
        // The kind and id lines come first, so a test gives only the fields it is about. The id c
        // is why the expected messages begin with "command c:".
        documents.write(path, "kind: command\nid: c\n" + yaml);
        // The last two values stay empty here: no project directory, and no wrapper command to
        // start the kind through.
        ActionOutcome outcome = runAction({entityPath("command"), action, "c", path, "", "", {}});
        // The document goes away after each run, so the scratch directory holds only what the test
        // and its command put there.
        std::filesystem::remove(path);
        return outcome;
    }
};

// One document goes through the whole cycle: compare before, create, compare after, update. Status
// 1 from a compare means not done, which is an answer and not a failure; a compare that could not
// tell exits with 2.
TEST_F(CommandTest, CreatesGuardsTheCommand) {
    const std::string doc = "shell: \"echo ran >> {dir}/count; touch {dir}/made\"\n"
                            "creates: {dir}/made\n";
    ActionOutcome compare = act("compare", doc);
    EXPECT_EQ(compare.status, 1);
    EXPECT_EQ(compare.output, "command c: not done (" + at("made") + " does not exist)\n");
    ActionOutcome create = act("create", doc);
    EXPECT_EQ(create.status, 0) << create.output;
    // The announced command is its argument list joined by spaces, so the script after -c appears
    // without the quotes it would need in a shell.
    EXPECT_EQ(create.output, "command c: running /bin/sh -c echo ran >> " + at("count") +
                                 "; touch " + at("made") + "\ncommand c: done\n");
    EXPECT_EQ(act("compare", doc).status, 0);
    EXPECT_EQ(act("compare", doc).output, "");
    // An update obeys the guard as a create does: the path exists, so it only reports that and
    // succeeds.
    ActionOutcome again = act("update", doc);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.output, "command c: already done (" + at("made") + " exists)\n");
    // The command appends to this file, so each run would add a line. A single "ran" after five
    // actions shows that only the create ran it, and that neither the compares nor the update did.
    EXPECT_EQ(readFile(at("count")), "ran\n");
}

// The guard's path is reached like every path a kind touches: a link among its parents that
// another user placed neither fakes "done" nor is followed.
TEST_F(CommandTest, CreatesBehindAUsersLinkIsNotFollowed) {
    std::filesystem::create_directory(at("real"));
    // The guarded file really exists behind the link. Following the link would therefore report
    // the command as done, and only the refusal gives the expected result.
    std::ofstream(at("real/made")).put('x');
    std::filesystem::create_symlink(at("real"), at("elsewhere"));
    // lchown changes the link itself; chown would follow it and give away the directory "real"
    // instead, leaving the link owned by root.
    ASSERT_EQ(::lchown(at("elsewhere").c_str(), 65534, 65534), 0);
    const std::string doc = "run: [touch, \"{dir}/ran\"]\ncreates: {dir}/elsewhere/made\n";
    // The message names the link where the walk stopped, not the full path of the guard.
    const std::string refusal = "command c: error: field \"creates\": " + at("elsewhere") +
                                " is a symbolic link owned by uid 65534: not following it\n";
    for (const char* action : {"compare", "create"}) {
        SCOPED_TRACE(action);
        ActionOutcome outcome = act(action, doc);
        // A compare that cannot look could not tell; a create fails.
        EXPECT_EQ(outcome.status, std::string(action) == "compare" ? 2 : 1);
        EXPECT_EQ(outcome.output, refusal);
    }
    EXPECT_FALSE(std::filesystem::exists(at("ran")));
}

// The directory a command runs in is reached by the same walk: a link another user placed
// there, among its parents or as the directory itself, is refused before anything runs.
TEST_F(CommandTest, CwdBehindAUsersLinkIsNotEntered) {
    std::filesystem::create_directory(at("real"));
    // With this directory in place both working directories below would exist if the link were
    // followed, so a failure can only come from the link.
    std::filesystem::create_directory(at("real/inner"));
    std::filesystem::create_symlink(at("real"), at("elsewhere"));
    ASSERT_EQ(::lchown(at("elsewhere").c_str(), 65534, 65534), 0);
    // First the link is a parent of the directory asked for, then it is the directory itself. Both
    // stop at the same place, so both expect the same message.
    for (const char* cwd : {"elsewhere/inner", "elsewhere"}) {
        SCOPED_TRACE(cwd);
        // The file "ran" is both the guard and the evidence: it is missing at first, so the
        // command is due, and it would appear if the shell were started anywhere.
        const std::string doc =
            std::string("shell: \"pwd > {dir}/ran\"\ncwd: {dir}/") + cwd + "\ncreates: {dir}/ran\n";
        ActionOutcome outcome = act("create", doc);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output, "command c: error: field \"cwd\": " + at("elsewhere") +
                                      " is a symbolic link owned by uid 65534: not following it\n");
        EXPECT_FALSE(std::filesystem::exists(at("ran")));
    }
}

// What decides whether a root command runs, and where it runs, must lie where only root can
// change it; with user, that account's own directories will do, never ones others can write.
TEST_F(CommandTest, GuardsAndDirectoriesOthersCouldChangeAreRefused) {
    for (const char* dir : {"shared", "team", "stranger", "open"})
        std::filesystem::create_directory(at(dir));
    ::chmod(at("shared").c_str(), 01777);
    ::chmod(at("team").c_str(), 0775);
    // This uid is neither root nor nobody, so the directory is refused even for a command that
    // runs as nobody.
    ASSERT_EQ(::chown(at("stranger").c_str(), 12345, 12345), 0);
    // Here the owner is the account the command runs as, which would be accepted. Only the mode
    // 0777 is left as a reason to refuse.
    ASSERT_EQ(::chown(at("open").c_str(), 65534, 65534), 0);
    ::chmod(at("open").c_str(), 0777);
    // The directory blamed is the one that breaks the rule, not the last one in the path:
    // shared/sub does not exist, and the message still names shared. The sticky bit in 01777 does
    // not make a directory acceptable. The two cwd rows use a guard directly in the scratch
    // directory, which passes, so that the cwd is what gets refused.
    const struct {
        const char* document;
        const char* error;
    } cases[] = {
        {"creates: /tmp/morl-made", "field \"creates\": /tmp can be written by others than root"},
        {"creates: {dir}/shared/made",
         "field \"creates\": {dir}/shared can be written by others than root"},
        {"creates: {dir}/shared/sub/made",
         "field \"creates\": {dir}/shared can be written by others than root"},
        {"creates: {dir}/team/made",
         "field \"creates\": {dir}/team can be written by others than root"},
        {"creates: {dir}/stranger/made\nuser: nobody",
         "field \"creates\": {dir}/stranger is owned by uid 12345"},
        {"creates: {dir}/open/made\nuser: nobody",
         "field \"creates\": {dir}/open can be written by others than root and nobody"},
        {"creates: {dir}/made\ncwd: {dir}/team", "field \"cwd\": {dir}/team can be written by "
                                                 "others than root"},
        {"creates: {dir}/made\ncwd: /tmp",
         "field \"cwd\": /tmp can be written by others than root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        ActionOutcome outcome =
            act("create", std::string("run: [touch, \"{dir}/ran\"]\n") + c.document + "\n");
        EXPECT_EQ(outcome.status, 1);
        // The rows hold only the part that differs; the common start and end are added here, and
        // the placeholder is filled in afterwards.
        std::string error =
            std::string("command c: error: ") + c.error + ": not trusting what is in it\n";
        replaceAll(error, "{dir}", scratch.path());
        EXPECT_EQ(outcome.output, error);
    }
    // One check after the loop covers all rows, because nothing removes the file between them.
    EXPECT_FALSE(fileExists(at("ran")));
}

// With user a command runs as that account: its groups, HOME, USER and LOGNAME as a login sets
// them, the working directory entered with its rights; group alone changes the group only.
TEST_F(CommandTest, RunsAsTheAccountGiven) {
    ::chmod(scratch.path().c_str(), 0755);
    std::filesystem::create_directory(at("acct"));
    // The account must own this directory for two reasons: it has to create its report there, and
    // the guard and cwd are accepted only where root or the account has control.
    ASSERT_EQ(::chown(at("acct").c_str(), 65534, 65534), 0);
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // getpwnam returns a pointer to storage that a later lookup may overwrite, so the home is
    // copied at once. It is read from the system because the home of nobody differs between
    // machines.
    const std::string home = nobody->pw_dir;
    // The redirection is opened by the shell that already runs as the account, so the owner of the
    // report shows the identity as well as its text does.
    const std::string report =
        "shell: \"(id -u; id -g; id -G; echo $HOME $USER $LOGNAME; pwd) > {dir}/acct/seen\"\n"
        "creates: {dir}/acct/seen\ncwd: {dir}/acct\n";
    // The expected text has five lines: uid, gid, all groups, the three login variables, and the
    // working directory. In the second row the number 65534 still yields the name nobody, and the
    // group 0 replaces the account's own group in the full list too, so "id -G" prints just 0.
    const struct {
        const char* extra;
        std::string seen;
        uid_t owner;
    } cases[] = {
        {"user: nobody\n", "65534\n65534\n65534\n" + home + " nobody nobody\n" + at("acct") + "\n",
         65534},
        {"user: 65534\ngroup: 0\n", "65534\n0\n0\n" + home + " nobody nobody\n" + at("acct") + "\n",
         65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        ActionOutcome outcome = act("create", report + c.extra);
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(readFile(at("acct/seen")), c.seen);
        struct stat info {};
        ASSERT_EQ(::stat(at("acct/seen").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, c.owner);
        // The report is also the guard. If it stayed, the next row would count as already done and
        // the test would read the previous row's text.
        std::filesystem::remove(at("acct/seen"));
    }
    // Without a user the uid stays 0, while the gid and the whole group list become 65534, so none
    // of root's other groups remain.
    ActionOutcome grouped = act("create", "shell: \"(id -u; id -g; id -G) > {dir}/seen\"\n"
                                          "creates: {dir}/seen\ngroup: nogroup\n");
    EXPECT_EQ(grouped.status, 0) << grouped.output;
    EXPECT_EQ(readFile(at("seen")), "0\n65534\n65534\n");
    // The guard is looked at as the account: a path it cannot reach is an error, not "done";
    // the compare could not tell.
    scratch.write("private/made", "");
    ::chmod(at("private").c_str(), 0700);
    // The guard exists and root could see it, but the 0700 directory shuts out nobody. An answer
    // of "done" would mean the kind had looked with root's rights.
    ActionOutcome hidden =
        act("compare", "run: [touch, \"{dir}/ran\"]\ncreates: {dir}/private/made\nuser: nobody\n");
    EXPECT_EQ(hidden.status, 2);
    EXPECT_EQ(hidden.output,
              "command c: error: creates " + at("private/made") + ": Permission denied\n");
    ActionOutcome denied =
        act("create", "run: [\"true\"]\ncreates: {dir}/never\ncwd: {dir}/private\nuser: nobody\n");
    EXPECT_EQ(denied.status, 1);
    // The "running" line comes before the error because the directory is entered only after the
    // announcement, with the account's rights. A cwd refused for its owner or for a link fails
    // earlier, without that line.
    EXPECT_EQ(denied.output, "command c: running true\ncommand c: error: cannot enter cwd " +
                                 at("private") + " as nobody: Permission denied\n");
}

// Every action runs with the umask 022, whatever the daemon's (0077): what a command makes
// without a mode of its own is 0644 (a directory 0755); a mode a file document gives is set
// exactly all the same.
TEST_F(CommandTest, ActionsRunWithUmask022WhateverTheDaemons) {
    // act() always writes a command document, so this helper takes the kind and the complete
    // document to cover the file kind as well.
    auto underDaemonsUmask = [&](const std::string& kind, const std::string& yaml) {
        std::string path = scratch / "doc.yaml";
        std::string doc = yaml;
        replaceAll(doc, "{dir}", scratch.path());
        documents.write(path, doc);
        // The shell receives the kind's program as $0 and its arguments as $@, sets the umask and
        // replaces itself with the program. A umask survives exec, so the kind starts with 077 as
        // it would under the daemon.
        return runAction({entityPath(kind),
                          "create",
                          "c",
                          path,
                          "",
                          "",
                          {"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\""}});
    };
    // touch asks for 0666 and mkdir for 0777. Under 022 that gives 0644 and 0755; had the
    // inherited 077 stayed in force, it would give 0600 and 0700.
    ActionOutcome made = underDaemonsUmask(
        "command", "kind: command\nid: c\nshell: \"touch {dir}/f && mkdir {dir}/d\"\n"
                   "creates: {dir}/d\n");
    EXPECT_EQ(made.status, 0) << made.output;
    struct stat info {};
    ASSERT_EQ(::stat(at("f").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(at("d").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // 0666 is chosen because the umask 022 would cut it to 0644. Finding 0666 shows that the mode
    // is set explicitly and not left to the file's creation.
    ActionOutcome exact = underDaemonsUmask(
        "file", "kind: file\nid: c\npath: '{dir}/open'\ncontent: x\nmode: \"0666\"\n");
    EXPECT_EQ(exact.status, 0) << exact.output;
    ASSERT_EQ(::stat(at("open").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

TEST_F(CommandTest, UnlessGuardsTheCommandQuietly) {
    // The guard writes to both output streams before its test. The exact comparisons below
    // therefore also prove that neither stream reaches what the kind prints.
    const std::string doc =
        "run: [touch, \"{dir}/flag\"]\n"
        "unless: [sh, -c, \"echo noise; echo noise >&2; test -e {dir}/flag\"]\n";
    ActionOutcome compare = act("compare", doc);
    EXPECT_EQ(compare.status, 1);
    // The number is the exit status of the guard, here that of the final test command; a status of
    // 0 would mean done.
    EXPECT_EQ(compare.output, "command c: not done (unless exits 1)\n");
    EXPECT_EQ(act("create", doc).status, 0);
    EXPECT_TRUE(fileExists(at("flag")));
    ActionOutcome done = act("compare", doc);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.output, "");
}

TEST_F(CommandTest, EitherGuardSaysDone) {
    std::filesystem::create_directories(at("there"));
    // The two guards disagree: the path exists, while "false" exits with 1. One satisfied guard is
    // enough to skip the command, and a directory satisfies creates as a file does. The quotes
    // keep YAML from reading false as a boolean.
    ActionOutcome outcome =
        act("create", "run: [touch, \"{dir}/ran\"]\ncreates: {dir}/there\nunless: [\"false\"]\n");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(fileExists(at("ran")));
}

TEST_F(CommandTest, RunsInCwdWithTheGivenEnvironmentOnly) {
    // The port is a number in the document and must reach the command as the text 8080.
    ActionOutcome outcome = act("create", "shell: \"env | sort > {dir}/env; pwd > {dir}/pwd\"\n"
                                          "cwd: {dir}\ncreates: {dir}/env\n"
                                          "environment: {GREETING: hi there, PORT: 8080}\n");
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    std::string env = readFile(at("env"));
    EXPECT_NE(env.find("GREETING=hi there\n"), std::string::npos) << env;
    EXPECT_NE(env.find("PORT=8080\n"), std::string::npos) << env;
    EXPECT_NE(env.find("HOME=/root\n"), std::string::npos) << env;
    EXPECT_NE(env.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"),
              std::string::npos)
        << env;
    // The kind gets its own input through variables with this prefix, such as MORL_DOCUMENT; they
    // must not pass on to the command.
    EXPECT_EQ(env.find("MORL_"), std::string::npos) << env;
    EXPECT_EQ(readFile(at("pwd")), scratch.path() + "\n");
    // Values of environment may be secrets: what the kind prints never shows them.
    EXPECT_EQ(outcome.output.find("hi there"), std::string::npos) << outcome.output;
}

TEST_F(CommandTest, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
    // A shell would run the substitution, end the command at the semicolon and expand the star.
    // Here echo must print all of them literally, and the number 42 as text.
    ActionOutcome outcome = act("create", "run: [echo, \"$(touch {dir}/injected)\", \";\", "
                                          "\"*\", 42]\ncreates: {dir}/never\n");
    EXPECT_EQ(outcome.status, 1);
    // The newline in front ties the match to the line echo printed. The announcement contains the
    // same arguments, but after "running echo", so it cannot match.
    EXPECT_NE(outcome.output.find("\n$(touch " + at("injected") + ") ; * 42\n"), std::string::npos)
        << outcome.output;
    // The guard is looked at again after the run: echo exits with 0, yet the action fails because
    // the promised path is still missing.
    EXPECT_NE(outcome.output.find("command c: error: ran, but " + at("never") +
                                  " still does not exist\n"),
              std::string::npos)
        << outcome.output;
    EXPECT_FALSE(fileExists(at("injected")));
}

TEST_F(CommandTest, FailuresOfTheCommand) {
    // The run text may carry further fields after a line break, as the cwd rows do. Some errors
    // are only beginnings, because what follows depends on the system, so the loop searches for
    // them and does not compare the whole output.
    struct Case {
        const char* run;
        const char* error;
    } cases[] = {
        {"[\"false\"]", "command c: error: false exited with status 1\n"},
        {"[sh, -c, \"echo before; exit 7\"]",
         "before\ncommand c: error: sh exited with status 7\n"},
        {"[no-such-program-here]", "command c: error: no-such-program-here: not found in "},
        {"[/nonexistent/program]", "command c: error: cannot run /nonexistent/program: "},
        {"[sh, -c, \"kill -TERM $$\"]", "command c: error: sh was killed by signal 15\n"},
        {"[\"true\"]\ncwd: {dir}/missing",
         "command c: error: cwd {dir}/missing: No such file or directory\n"},
        {"[\"true\"]\ncwd: {dir}/file", "command c: error: cwd {dir}/file: not a directory\n"},
    };
    scratch.write("file", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run);
        ActionOutcome outcome =
            act("create", std::string("run: ") + c.run + "\ncreates: {dir}/never\n");
        // The command's own status appears only in the message: "exit 7" still makes the action
        // exit with 1, as do a signal and a program that cannot be found.
        EXPECT_EQ(outcome.status, 1);
        std::string error = c.error;
        replaceAll(error, "{dir}", scratch.path());
        EXPECT_NE(outcome.output.find(error), std::string::npos) << outcome.output;
    }
}

TEST_F(CommandTest, DeleteRunsUndoOrLeavesThingsAsTheyAre) {
    std::string made = scratch.write("made", "x");
    // Without an undo a delete succeeds and touches nothing, since the kind cannot know how to
    // reverse a command.
    ActionOutcome kept = act("delete", "run: [touch, \"{dir}/made\"]\ncreates: {dir}/made\n");
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(kept.output, "command c: kept: no undo given\n");
    EXPECT_TRUE(fileExists(made));
    ActionOutcome undone = act("delete", "run: [touch, \"{dir}/made\"]\ncreates: {dir}/made\n"
                                         "undo: [rm, \"{dir}/made\"]\n");
    EXPECT_EQ(undone.status, 0) << undone.output;
    EXPECT_EQ(undone.output, "command c: undoing: rm " + made + "\ncommand c: removed (undone)\n");
    EXPECT_FALSE(fileExists(made));
    // The file is already gone, so rm fails and the delete fails with it. A missing guard path
    // does not count as already undone.
    ActionOutcome failed = act("delete", "run: [touch, x]\ncreates: {dir}/made\n"
                                         "undo: [rm, \"{dir}/made\"]\n");
    EXPECT_EQ(failed.status, 1);
}

// One document the kind must reject, with the message it must give, written without the common
// "command c: error: " and the final newline.
struct Refusal {
    const char* name;
    const char* document;
    const char* error;
};

// CommandTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CommandRefusalTest : public CommandTest, public ::testing::WithParamInterface<Refusal> {};

// A faulty document gives status 2 for a create as well as a compare, unlike a create that fails
// on the state of the machine, which gives 1.
TEST_P(CommandRefusalTest, RefusesBeforeRunningAnything) {
    for (const char* action : {"create", "compare"}) {
        SCOPED_TRACE(action);
        ActionOutcome outcome = act(action, GetParam().document);
        EXPECT_EQ(outcome.status, 2);
        // The placeholder is not filled in here, so the error text of a row must not contain
        // "{dir}".
        EXPECT_EQ(outcome.output, std::string("command c: error: ") + GetParam().error + "\n");
        EXPECT_FALSE(fileExists(at("ran")));
    }
}

// Each row should have one mistake only. Rows about other fields therefore carry "creates: /x",
// without which they would be refused for the missing guard instead. Where the run list is valid
// it touches "ran", so that a command started by mistake leaves a trace.
const Refusal refusals[] = {
    {"NoGuard", "run: [touch, \"{dir}/ran\"]\n",
     "needs a guard, creates or unless: without one it would run on every job"},
    {"NothingToRun", "creates: /x\n", "missing field \"run\" (or \"shell\")"},
    {"RunAndShell", "run: [touch, \"{dir}/ran\"]\nshell: \"touch {dir}/ran\"\ncreates: /x\n",
     "give either \"run\" or \"shell\", not both"},
    {"RunAsText", "run: \"touch {dir}/ran\"\ncreates: /x\n",
     "field \"run\" must be a list: the program, then its arguments"},
    {"RunEmpty", "run: []\ncreates: /x\n",
     "field \"run\" must be a list: the program, then its arguments"},
    {"RunWithAList", "run: [touch, [a]]\ncreates: /x\n", "field \"run\" must hold only texts"},
    {"RunEmptyProgram", "run: [\"\", a]\ncreates: /x\n", "field \"run\" must name a program first"},
    {"RunRelativePath", "run: [bin/x]\ncreates: /x\n",
     "field \"run\" must name its program by an absolute path or a plain name"},
    {"ShellEmpty", "shell: \"\"\ncreates: /x\n", "field \"shell\" must not be empty"},
    {"CreatesRelative", "run: [touch, \"{dir}/ran\"]\ncreates: x\n",
     "field \"creates\" must be an absolute path, not \"x\""},
    {"UnlessText", "run: [touch, \"{dir}/ran\"]\nunless: \"test -e x\"\n",
     "field \"unless\" must be a list: the program, then its arguments"},
    {"UndoText", "run: [touch, \"{dir}/ran\"]\ncreates: /x\nundo: rm\n",
     "field \"undo\" must be a list: the program, then its arguments"},
    {"CwdRelative", "run: [touch, \"{dir}/ran\"]\ncreates: /x\ncwd: tmp\n",
     "field \"cwd\" must be an absolute path, not \"tmp\""},
    {"EnvironmentList", "run: [touch, \"{dir}/ran\"]\ncreates: /x\nenvironment: [A=1]\n",
     "field \"environment\" must be a mapping of names to values"},
    {"EnvironmentBadName", "run: [touch, \"{dir}/ran\"]\ncreates: /x\nenvironment: {A-B: 1}\n",
     "field \"environment\": names must be letters, digits and \"_\""},
    {"UserUnknown", "run: [touch, \"{dir}/ran\"]\ncreates: /x\nuser: morl-no-such-user\n",
     "field \"user\" names no user of this machine: \"morl-no-such-user\""},
    {"UserWithoutAccount", "run: [touch, \"{dir}/ran\"]\ncreates: /x\nuser: 4000000\n",
     "field \"user\": uid 4000000 has no account here"},
    {"GroupList", "run: [touch, \"{dir}/ran\"]\ncreates: /x\ngroup: [adm]\n",
     "field \"group\" must be a group name or number, not a list"},
    {"EnvironmentNested", "run: [touch, \"{dir}/ran\"]\ncreates: /x\nenvironment: {A: [1]}\n",
     "field \"environment\": A must be a text or a number"},
};

INSTANTIATE_TEST_SUITE_P(Kind, CommandRefusalTest, ::testing::ValuesIn(refusals), CaseName());

TEST_F(CommandTest, UnknownActionIsRefused) {
    // The document is valid, so the status 2 can come only from the action's name.
    ActionOutcome outcome = act("restart", "run: [\"true\"]\ncreates: /x\n");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.output, "command c: error: unknown action \"restart\"\n");
}

} // namespace
} // namespace morl::testing
