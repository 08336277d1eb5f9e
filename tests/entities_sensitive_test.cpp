// A document may name its secret fields in "sensitive": no line of any action of any shipped
// kind shows their values, also when a command it runs prints them, and also in its errors.
// Each kind runs a life of actions on a value that is secret; the secret appears in none of
// their output, and the lines that would show it say "(sensitive)".

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/entity_runner.h"
#include "support/fake_systemd.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

const std::string secret = "s3cr3t-value";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// One action of a kind's life, then what the machine is made to look like before the next.
struct Step {
    const char* action;
    std::string document; // {dir}: a scratch directory; {secret}: the secret
    int status;
    std::string output; // exactly, {dir} expanded; the secret must never be in it
    std::function<void(const std::string& dir)> then = {};
};

struct Life {
    const char* name;
    const char* kind;
    std::vector<Step> steps;
};

void PrintTo(const Life& c, std::ostream* out) {
    *out << c.name;
}

void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
}

const std::string secretFile = "kind: file\nid: e\npath: '{dir}/f'\ncontent: |\n"
                               "    token = {secret}\nsensitive: [content]\n";
const std::string secretPath = "kind: file\nid: e\npath: '{dir}/{secret}'\ncontent: x\n"
                               "sensitive: [path]\n";
const std::string secretLink = "kind: symlink\nid: e\npath: '{dir}/l'\ntarget: '/srv/{secret}'\n"
                               "sensitive: [target]\n";
const std::string secretLine =
    "kind: line\nid: e\npath: '{dir}/conf'\nline: 'password = {secret}'\n"
    "match: '^password'\nsensitive: [line]\n";
const std::string secretRun =
    "kind: command\nid: e\nrun: [sh, -c, 'echo \"$0\"; exit 3', '{secret}']\n"
    "creates: '{dir}/made'\nsensitive: [run]\n";
const std::string secretEnvironment =
    "kind: command\nid: e\nrun: [sh, -c, 'echo \"token $TOKEN\" && touch {dir}/made']\n"
    "creates: '{dir}/made'\nenvironment: {TOKEN: '{secret}'}\nundo: [rm, '{dir}/made']\n"
    "sensitive: [environment]\n";

const Life lives[] = {
    {"file_content",
     "file",
     {{"create", secretFile, 0, "file {dir}/f: created\n",
       [](const std::string& dir) { write(dir + "/f", "token = old-" + secret + "\n"); }},
      // Only that it differs: a diff would show the secret, old or new.
      {"compare", secretFile, 1, "file {dir}/f: content differs\n"},
      {"update", secretFile, 0, "file {dir}/f: content changed\n"},
      {"compare", secretFile, 0, ""},
      {"delete", secretFile, 0, "file {dir}/f: removed\n"}}},
    {"file_path",
     "file",
     {{"create", secretPath, 0, "file (sensitive): created\n",
       [](const std::string& dir) { ::chmod((dir + "/" + secret).c_str(), 0600); }},
      {"compare", secretPath + "mode: \"0644\"\n", 1,
       "file (sensitive): mode: is 0600, want 0644\n"},
      {"delete", secretPath, 0, "file (sensitive): removed\n"},
      {"delete", secretPath, 0, "file (sensitive): already gone\n"},
      // A refusal names the value as little as any other line.
      {"create", "kind: file\nid: e\npath: '{secret}'\ncontent: x\nsensitive: [path]\n", 2,
       "file e: error: field \"path\" must be an absolute path, not \"(sensitive)\"\n"}}},
    {"file_mode",
     "file",
     {{"create",
       "kind: file\nid: e\npath: '{dir}/f'\ncontent: x\nmode: \"0600\"\nsensitive: [mode]\n", 0,
       "file {dir}/f: created\n",
       [](const std::string& dir) { ::chmod((dir + "/f").c_str(), 0644); }},
      {"compare",
       "kind: file\nid: e\npath: '{dir}/f'\ncontent: x\nmode: \"0600\"\nsensitive: [mode]\n", 1,
       "file {dir}/f: mode: differs (sensitive)\n"},
      {"update",
       "kind: file\nid: e\npath: '{dir}/f'\ncontent: x\nmode: \"0600\"\nsensitive: [mode]\n", 0,
       "file {dir}/f: mode changed (sensitive)\n"}}},
    {"directory",
     "directory",
     {{"create", "kind: directory\nid: e\npath: '{dir}/{secret}'\nsensitive: [path]\n", 0,
       "directory (sensitive): created\n"},
      {"compare",
       "kind: directory\nid: e\npath: '{dir}/{secret}'\nmode: \"0700\"\nsensitive: [path]\n", 1,
       "directory (sensitive): mode: is 0755, want 0700\n"},
      {"delete", "kind: directory\nid: e\npath: '{dir}/{secret}'\nsensitive: [path]\n", 0,
       "directory (sensitive): removed\n"}}},
    {"symlink",
     "symlink",
     {{"create", secretLink, 0, "symlink {dir}/l: created, pointing to (sensitive)\n",
       [](const std::string& dir) {
           std::filesystem::remove(dir + "/l");
           std::filesystem::create_symlink("/srv/old-" + secret, dir + "/l");
       }},
      {"compare", secretLink, 1, "symlink {dir}/l: target: differs (sensitive)\n"},
      {"update", secretLink, 0, "symlink {dir}/l: target changed (sensitive)\n"},
      {"delete", secretLink, 0, "symlink {dir}/l: removed\n"}}},
    {"line",
     "line",
     {{"create", secretLine, 0, "line {dir}/conf: created with the line\n",
       [](const std::string& dir) { write(dir + "/conf", "password = old-" + secret + "\n"); }},
      // The form found may be the secret's old value: not shown either.
      {"compare", secretLine, 1, "line {dir}/conf: present in another form\n"},
      {"update", secretLine, 0, "line {dir}/conf: line replaced\n"},
      {"delete", secretLine, 0, "line {dir}/conf: removed\n"}}},
    {"command_run",
     "command",
     // What the command prints passes through the kind, which hides the secret in it too (a
     // value given as an item of its own, as a variable rendered into run is).
     {{"compare", secretRun, 1, "command e: not done ({dir}/made does not exist)\n"},
      {"create", secretRun, 1,
       "command e: running (sensitive)\n(sensitive)\ncommand e: error: the command exited with "
       "status 3\n"}}},
    {"command_environment",
     "command",
     {{"create", secretEnvironment, 0,
       "command e: running (sensitive)\ntoken (sensitive)\ncommand e: done\n"},
      {"delete", secretEnvironment, 0,
       "command e: undoing: rm {dir}/made\ncommand e: removed (undone)\n"}}},
};

class SensitiveTest : public ::testing::TestWithParam<Life> {};

TEST_P(SensitiveTest, NoLineShowsTheValue) {
    const Life& life = GetParam();
    TempDir dir;
    TempDir varLib; // the line kind's records
    DocumentFiles files;
    int written = 0;
    for (const Step& step : life.steps) {
        std::string document = step.document;
        replaceAll(document, "{dir}", dir.path());
        replaceAll(document, "{secret}", secret);
        SCOPED_TRACE(std::string(step.action) + " " + document);
        std::string path = varLib / ("doc" + std::to_string(++written));
        files.write(path, document);
        ActionCall call{entityPath(life.kind), step.action, "e", path, "", dir.path(), {}};
        if (std::string(life.kind) == "line")
            call.wrapper = withVarLib(varLib.path());
        ActionOutcome outcome = runAction(call);
        EXPECT_EQ(outcome.output.find(secret), std::string::npos) << outcome.output;
        std::string expected = step.output;
        replaceAll(expected, "{dir}", dir.path());
        EXPECT_EQ(outcome.output, expected);
        EXPECT_EQ(outcome.status, step.status);
        if (step.then)
            step.then(dir.path());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SensitiveTest, ::testing::ValuesIn(lives),
                         [](const ::testing::TestParamInfo<Life>& info) {
                             return std::string(info.param.name);
                         });

// The kinds that work through systemctl and the account tools, and the shell kind, the same.
TEST(SensitiveSystemTest, NoLineShowsTheValue) {
    const std::string name = secret + ".service";
    const std::string unit = "kind: service\nid: e\nname: " + name +
                             "\nenabled: true\nstate: running\nsensitive: [name]\n";
    FakeSystemd systemd;
    systemd.unit(name, "disabled", "inactive", 0);
    std::vector<ActionOutcome> outcomes = {
        systemd.act("compare", unit), systemd.act("create", unit),
        systemd.act("update", unit, {"MORL_JOB_STARTED=1"}), systemd.act("delete", unit)};
    EXPECT_EQ(outcomes[0].output, "service (sensitive): disabled, want enabled\n"
                                  "service (sensitive): inactive, want running\n");
    EXPECT_EQ(outcomes[1].output, "service (sensitive): enabled\nservice (sensitive): started\n");
    EXPECT_EQ(outcomes[2].output, "service (sensitive): already started after the change\n");
    EXPECT_EQ(outcomes[3].output, "service (sensitive): removed (stopped and disabled)\n");

    const std::string made =
        "groupadd --gid 2380 morl-sens && useradd --no-create-home --uid 2381 --gid morl-sens "
        "--comment 'old " +
        secret + "' morl-sens-u || exit 98";
    TempDir scratch;
    outcomes.push_back(actOnAccounts(scratch, "user", "compare",
                                     "kind: user\nid: e\nname: morl-sens-u\ncomment: " + secret +
                                         "\nsensitive: [comment]\n",
                                     made));
    EXPECT_EQ(outcomes.back().output, "user morl-sens-u: comment: differs (sensitive)\n");
    outcomes.push_back(actOnAccounts(scratch, "user", "update",
                                     "kind: user\nid: e\nname: morl-sens-u\ncomment: " + secret +
                                         "\nsensitive: [comment]\n",
                                     made));
    EXPECT_EQ(outcomes.back().output, "user morl-sens-u: comment changed (sensitive)\n");
    outcomes.push_back(
        actOnAccounts(scratch, "group", "compare",
                      "kind: group\nid: e\nname: morl-sens\ngid: 2389\nsensitive: [gid]\n", made));
    EXPECT_EQ(outcomes.back().output, "group morl-sens: gid: differs (sensitive)\n");

    // The package kind asks dpkg only, for a package that is not there.
    TempDir docs;
    DocumentFiles files;
    auto package = [&](const std::string& document) {
        std::string path = docs / "package.yaml";
        files.write(path, document);
        return runAction({entityPath("package"), "compare", "e", path, "", docs.path(), {}});
    };
    outcomes.push_back(
        package("kind: package\nid: e\nname: morl-" + secret + "\nsensitive: [name]\n"));
    EXPECT_EQ(outcomes.back().status, 1);
    EXPECT_EQ(outcomes.back().output, "package (sensitive): not installed\n");
    outcomes.push_back(package("kind: package\nid: e\nname: morl-none\nversion: \"1.0-" + secret +
                               "~\"\nsensitive: [version]\n"));
    EXPECT_EQ(outcomes.back().output, "package morl-none: not installed\n");
    outcomes.push_back(
        package("kind: package\nid: e\nname: Morl-" + secret + "\nsensitive: [name]\n"));
    EXPECT_EQ(outcomes.back().status, 2);
    EXPECT_EQ(outcomes.back().output,
              "package e: error: field \"name\" must be a package name, not \"(sensitive)\"\n");
    for (const ActionOutcome& outcome : outcomes)
        EXPECT_EQ(outcome.output.find(secret), std::string::npos) << outcome.output;
}

// A name in "sensitive" that is no field of the kind would hide nothing: it is refused, with
// the field meant, by the compiled kinds and the shell kind alike.
TEST(SensitiveSystemTest, ANameThatIsNoFieldIsRefused) {
    TempDir scratch;
    DocumentFiles files;
    const struct {
        const char* kind;
        const char* document;
        const char* refusal;
    } cases[] = {
        {"file", "kind: file\nid: e\npath: /nowhere/f\ncontent: x\nsensitive: [contnet]\n",
         "file e: error: field \"sensitive\" names no field of the file kind: \"contnet\" (did "
         "you mean \"content\"?)\n"},
        {"command",
         "kind: command\nid: e\nrun: [/bin/true]\ncreates: /nowhere\nsensitive: [password]\n",
         "command e: error: field \"sensitive\" names no field of the command kind: "
         "\"password\"\n"},
        {"package", "kind: package\nid: e\nname: morl-none\nsensitive: [verison]\n",
         "package e: error: field \"sensitive\" names no field of the package kind: \"verison\" "
         "(did you mean \"version\"?)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        std::string path = scratch / "doc.yaml";
        files.write(path, c.document);
        ActionOutcome outcome =
            runAction({entityPath(c.kind), "create", "e", path, "", scratch.path(), {}});
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.output, c.refusal);
    }
}

} // namespace
} // namespace morl::testing
