// The check of every document before anything is sent, against the field tables of the kinds:
// each mistake is refused with its file, line, column and message, all of a project's at
// once, and nothing is sent; what only the target can know is left to it; a correct project of
// every shipped kind passes unchanged.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "client/project/project.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

namespace fs = std::filesystem;

// Small tables of the format the kinds write, so that the messages here do not move with the
// kinds' own words.
const std::string fixtureTables = MORL_SOURCE_DIR "/tests/data/kinds";

class DocumentChecksTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("MORL_KINDS_PATH", fixtureTables.c_str(), 1); }
    void TearDown() override { ::unsetenv("MORL_KINDS_PATH"); }

    // The problems of the project web/ holding site.yaml with content, one a line.
    std::string problemsOf(const std::string& content, bool allowUnknownKinds = false) {
        dir.write("web/site.yaml", content);
        client::ProjectArgs args{{dir / "web"}, std::nullopt, std::nullopt};
        args.allowUnknownKinds = allowUnknownKinds;
        Result<client::Project> project = client::collectProject(args);
        if (!project)
            return project.error().text;
        // No kind is installed here but by its table.
        project.value().entitiesDir = dir / "entities";
        Result<void> read = client::readProject(project.value());
        notes = project.value().notes;
        return read ? "" : read.error().text;
    }

    TempDir dir;
    std::vector<std::string> notes;
};

struct Mistake {
    const char* what;
    const char* document;
    const char* problem; // after "FILE:", or "" when the document passes
};

// Each mistake of a new administrator's project, in a document of its own.
const Mistake mistakes[] = {
    {"a misspelled field", "kind: file\nid: a\npath: /x\ncontent: x\nmdoe: \"0600\"\n",
     "5:1: unknown field \"mdoe\" (did you mean \"mode\"?)"},
    {"a field far from every name", "kind: service\nid: a\nname: x\ncolour: red\n",
     "4:1: unknown field \"colour\" (the fields of service: name, enabled, state or reload)"},
    {"an unknown kind", "kind: fiel\nid: a\npath: /x\n",
     "1:7: kind: fiel: no such kind is installed here (did you mean \"file\"?)"},
    {"a missing path", "kind: file\nid: a\ncontent: x\n", "1:1: missing field \"path\""},
    {"a mode with a digit beyond 7", "kind: file\nid: a\npath: /x\ncontent: x\nmode: \"0690\"\n",
     "5:7: mode: \"0690\" is not 3 or 4 octal digits"},
    {"a symbolic mode", "kind: file\nid: a\npath: /x\ncontent: x\nmode: \"u=rw,g=r\"\n",
     "5:7: mode: \"u=rw,g=r\" is not 3 or 4 octal digits"},
    {"a mode of five digits", "kind: directory\nid: a\npath: /x\nmode: \"17777\"\n",
     "4:7: mode: \"17777\" is not 3 or 4 octal digits"},
    {"a decimal mode", "kind: directory\nid: a\npath: /x\nmode: 755\n",
     "4:7: mode: 755 is read as the decimal number 755, not as permission bits; write mode: "
     "\"0755\""},
    {"a plain octal mode beyond the bits", "kind: directory\nid: a\npath: /x\nmode: 017777\n",
     "4:7: mode: 017777 is not 3 or 4 octal digits"},
    {"a word not in its list", "kind: service\nid: a\nname: x\nstate: runing\n",
     "4:8: state: runing (expected running or stopped)"},
    {"a relative path", "kind: file\nid: a\npath: etc/motd\ncontent: x\n",
     "3:7: path: etc/motd is relative; an absolute path is needed"},
    {"a path that is not plain", "kind: file\nid: a\npath: /etc/../motd\ncontent: x\n",
     "3:7: path: /etc/../motd must be a plain absolute path (no \"//\", \".\" or \"..\", no "
     "trailing \"/\")"},
    {"a missing source file", "kind: file\nid: a\npath: /x\nsource: files/motd.txt\n",
     "4:9: source: files/motd.txt does not exist in the project directory {web}"},
    {"a source that leads out", "kind: file\nid: a\npath: /x\nsource: ../secret\n",
     "4:9: source: ../secret leads outside the project directory {web}"},
    {"an absolute source", "kind: file\nid: a\npath: /x\nsource: /etc/shadow\n",
     "4:9: source: /etc/shadow must be relative to the project directory {web}"},
    {"a source that is a directory", "kind: file\nid: a\npath: /x\nsource: files\n",
     "4:9: source: files is not a regular file"},
    {"a boolean written as text", "kind: service\nid: a\nname: x\nenabled: \"yes\"\n",
     "4:10: enabled: expected true or false, found text \"yes\""},
    {"a text that is a list", "kind: service\nid: a\nname: [x]\n",
     "3:7: name: expected one line of text, found a list"},
    {"content and source both", "kind: file\nid: a\npath: /x\ncontent: x\nsource: files/a\n",
     "5:9: give either \"content\" or \"source\", not both"},
    {"neither content nor source", "kind: file\nid: a\npath: /x\n",
     "1:1: missing field \"content\" (or \"source\" or \"template\")"},
    {"a command without a guard", "kind: command\nid: a\nrun: [touch, /x]\n",
     "1:1: give at least one of \"creates\" or \"unless\""},
    {"a program named by a relative path", "kind: command\nid: a\nrun: [bin/app]\ncreates: /x\n",
     "3:7: run[0]: bin/app is neither an absolute path nor a plain name"},
    {"an argument that is a list", "kind: command\nid: a\nrun: [app, [x]]\ncreates: /x\n",
     "3:12: run[1]: expected text or an integer, found a list"},
    {"an environment name that is no name",
     "kind: command\nid: a\nrun: [app]\ncreates: /x\nenvironment: {1X: a}\n",
     "5:15: environment: 1X is not a name (letters, digits and \"_\", not starting with a "
     "digit)"},
    {"a number below its least", "kind: user\nid: a\nname: x\nuid: -1\n",
     "4:6: uid: -1 is less than 0"},
    {"a list of texts holding a mapping", "kind: user\nid: a\nname: x\ngroups: [a, {b: c}]\n",
     "4:13: groups[1]: expected one line of text, found a mapping"},
    // What only the machine itself can tell is the kind's to say when it runs.
    {"a user this machine does not have",
     "kind: file\nid: a\npath: /x\ncontent: x\n"
     "owner: nobodyx\n",
     ""},
    {"a unit this machine does not have", "kind: service\nid: a\nname: nosuch.service\n", ""},
    {"a tagged number for a mode", "kind: directory\nid: a\npath: /x\nmode: !!int 493\n", ""},
};

std::string expand(std::string text, const std::string& web) {
    for (std::size_t at = text.find("{web}"); at != std::string::npos; at = text.find("{web}"))
        text.replace(at, 5, web);
    return text;
}

TEST_F(DocumentChecksTest, EachMistakeIsPlacedAndNamed) {
    dir.write("web/files/a", "a\n");
    dir.write("secret", "secret\n");
    const std::string file = dir / "web/site.yaml";
    for (const Mistake& m : mistakes) {
        SCOPED_TRACE(m.what);
        std::string expected = *m.problem ? file + ":" + expand(m.problem, dir / "web") : "";
        std::string problems = problemsOf(m.document);
        if (std::string(m.what) == "an unknown kind")
            expected += "\na kind that only the machines the project is sent to have needs "
                        "--allow-unknown-kinds, which sends its documents unchecked";
        EXPECT_EQ(problems, expected);
    }
}

// One project with every mistake: all of them at once, in order, and nothing is sent.
TEST_F(DocumentChecksTest, EveryMistakeOfAProjectAtOnceAndNothingIsSent) {
    dir.write("web/files/a", "a\n");
    dir.write("secret", "secret\n");
    std::string all;
    int id = 0;
    for (const Mistake& m : mistakes) {
        std::string doc = m.document;
        doc.replace(doc.find("id: a"), 5, "id: d" + std::to_string(++id));
        all += (all.empty() ? "" : "---\n") + doc;
    }
    std::string problems = problemsOf(all);
    std::size_t count = 0;
    for (std::size_t at = problems.find(dir / "web/site.yaml:"); at != std::string::npos;
         at = problems.find(dir / "web/site.yaml:", at + 1))
        ++count;
    std::size_t refused = 0;
    for (const Mistake& m : mistakes)
        refused += *m.problem != '\0';
    EXPECT_EQ(count, refused) << problems;

    // The client itself: a socket that would take the job is never reached.
    std::string socketPath = dir / "morl.sock";
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    for (const char* command : {"apply", "plan"}) {
        SCOPED_TRACE(command);
        ProcessResult r = runProcess({MORL_BINARY, "--socket", socketPath, command, dir / "web"},
                                     {"MORL_KINDS_PATH=" + fixtureTables});
        EXPECT_EQ(r.status, command == std::string("apply") ? 2 : 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("state: runing (expected running or stopped)"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("unknown field \"mdoe\" (did you mean \"mode\"?)"), std::string::npos)
            << r.err;
        EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0) << "the client connected";
    }
}

TEST_F(DocumentChecksTest, KindsNotInstalledHereMayBeSentUnchecked) {
    fs::create_directories(dir / "entities");
    dir.write("entities/note", "#!/bin/sh\n", 0755);
    // A kind with an executable here but no table is sent unchecked, and said so once.
    EXPECT_EQ(problemsOf("kind: note\nid: a\nanything: 1\n---\nkind: note\nid: b\n"), "");
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "note: kind note has no field table here: its documents are sent "
                         "unchecked"}));
    // One that is not here at all, when the project says it is for machines that have it.
    EXPECT_EQ(problemsOf("kind: fiel\nid: a\n", true), "");
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "note: kind fiel is not installed here: its documents are sent "
                         "unchecked, for the machines that have it"}));
    // Even then a known kind is checked.
    EXPECT_NE(problemsOf("kind: file\nid: a\nmdoe: x\n", true).find("unknown field \"mdoe\""),
              std::string::npos);
}

TEST_F(DocumentChecksTest, RenderedValuesAreCheckedWhereTheyAreWritten) {
    dir.write("web/vars.yaml", "m: \"0690\"\nwhere: etc/x\n");
    EXPECT_EQ(problemsOf("kind: file\nid: a\npath: \"{{where}}\"\ncontent: x\nmode: \"{{m}}\"\n"),
              dir / "web/site.yaml" +
                  ":3:7: path: etc/x is relative; an absolute path is needed\n" +
                  dir / "web/site.yaml" + ":5:7: mode: \"0690\" is not 3 or 4 octal digits");
    // A template becomes content, which is no mistake; a template that is missing is.
    dir.write("web/t.conf", "x\n");
    EXPECT_EQ(problemsOf("kind: file\nid: a\npath: /x\ntemplate: t.conf\n"), "");
    EXPECT_EQ(problemsOf("kind: file\nid: a\npath: /x\ntemplate: nope.conf\n"),
              dir / "web/site.yaml" + ":4:11: template nope.conf: no such file or directory");
}

// The kinds' own tables, as the build writes them: a project of every shipped kind, written as
// an administrator would, passes and is sent as it is.
TEST(ShippedKindsTest, ACorrectProjectOfEveryShippedKindPassesUnchanged) {
    ::setenv("MORL_KINDS_PATH", MORL_KIND_TABLES_DIR, 1);
    TempDir dir;
    dir.write("site/files/motd", "Welcome\n");
    const std::string content =
        "kind: group\nid: g\nname: deploy\ngid: 2000\nsystem: false\n---\n"
        "kind: user\nid: u\nname: deploy\nuid: 2000\ngroup: deploy\ngroups: [adm]\n"
        "home: /home/deploy\nshell: /bin/bash\ncomment: Deployments\n---\n"
        "kind: directory\nid: d\npath: /srv/site\nmode: \"0750\"\nowner: deploy\n"
        "group: deploy\nparents: true\n---\n"
        "kind: file\nid: f\npath: /srv/site/motd\nsource: files/motd\nmode: 0640\n"
        "annotations:\n  triggers: [s]\n---\n"
        "kind: file\nid: f2\npath: /srv/site/conf\ncontent: |\n  port 80\nowner: 0\n---\n"
        "kind: symlink\nid: l\npath: /srv/current\ntarget: site\n---\n"
        "kind: line\nid: ln\npath: /etc/ssh/sshd_config\nline: PermitRootLogin no\n"
        "match: \"^#?PermitRootLogin[[:space:]]\"\n---\n"
        "kind: command\nid: c\nrun: [/usr/bin/ssh-keygen, -q, -N, \"\", -f, /srv/site/key]\n"
        "creates: /srv/site/key\ncwd: /srv\nenvironment: {APP_ENV: production, N: 1}\n"
        "undo: [rm, -f, /srv/site/key]\n---\n"
        "kind: service\nid: s\nname: ssh.service\nenabled: true\nstate: running\n"
        "reload: true\n---\n"
        "kind: package\nid: p\nname: nginx\nversion: \"1.22.1-9\"\n";
    dir.write("site/site.yaml", content);
    client::ProjectArgs args{{dir / "site"}, std::nullopt, std::nullopt};
    Result<client::Project> project = client::collectProject(args);
    ASSERT_TRUE(project);
    project.value().entitiesDir = dir / "entities";
    Result<void> read = client::readProject(project.value());
    ::unsetenv("MORL_KINDS_PATH");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_TRUE(project.value().notes.empty());
    ASSERT_EQ(project.value().files.size(), 1u);
    EXPECT_EQ(project.value().files[0].chunk, "---\n" + content);
}

} // namespace
} // namespace morl::testing
