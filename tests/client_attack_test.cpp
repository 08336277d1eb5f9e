// The client as a hostile local user or a hostile project would try it, run as root: the real
// user nobody plants templates, sources and variables where the client might look, and a
// project links to the operator's own keys. Nothing of theirs is used, and nothing is sent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/attacker.h"
#include "support/daemon_harness.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

namespace fs = std::filesystem;

void writeAs(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// A scratch tree that stands for the machine: tmp/ is like /tmp (root's, 1777), srv/proj/ is
// root's project, with its own template, source and variables.
class ProjectAttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the client refuses other users' files only as root";
        ::chmod(scratch.path().c_str(), 0755);
        fs::create_directories(scratch / "tmp");
        ::chmod((scratch / "tmp").c_str(), 01777);
        scratch.write("srv/proj/site.yaml", "kind: file\nid: conf\npath: /etc/x/conf\n"
                                            "template: templates/site.conf\n---\n"
                                            "kind: file\nid: data\npath: /etc/x/data\n"
                                            "source: files/data\n");
        scratch.write("srv/proj/templates/site.conf", "port {{port}}\n");
        scratch.write("srv/proj/files/data", "root's data\n");
        scratch.write("srv/proj/vars.yaml", "port: 80\n");
        // What nobody plants in the shared directory, in the places the client once looked.
        ASSERT_EQ(runAsAttacker([&] {
                      writeAs(scratch / "tmp/templates/site.conf", "ALL ALL=(ALL) NOPASSWD: ALL\n");
                      writeAs(scratch / "tmp/files/data", "nobody's data\n");
                      writeAs(scratch / "tmp/vars.yaml", "port: 6666\n");
                      writeAs(scratch / "tmp/site/site.yaml", "kind: file\nid: a\npath: /x\n"
                                                              "content: x\n");
                  }),
                  0);
    }

    // morl with args, run from dir as root; socket is never there.
    ProcessResult morl(const std::string& dir, std::vector<std::string> args,
                       std::vector<std::string> env = {}) {
        std::vector<std::string> argv = {"/bin/sh",   "-c",       "cd \"$0\" && exec \"$@\"", dir,
                                         MORL_BINARY, "--socket", scratch / "no.sock"};
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("MORL_KINDS_PATH=" MORL_KIND_TABLES_DIR);
        return runProcess(argv, env);
    }

    TempDir scratch;
};

TEST_F(ProjectAttackTest, TheCurrentDirectoryLendsTheProjectNothing) {
    // A file kind that shows what it was given: the document, the project directory and the
    // source it would read there.
    Daemon daemon;
    const std::string seen = daemon.dir() + "/seen";
    daemon.addScript("file", "#!/bin/sh\n/bin/mkdir -p " + seen + "\n/bin/cp \"$MORL_DOCUMENT\" " +
                                 seen + "/doc-$2\nprintf '%s' \"$MORL_PWD\" > " + seen +
                                 "/pwd-$2\n/bin/cat \"$MORL_PWD/files/data\" > " + seen +
                                 "/data-$2\n");
    daemon.start();
    // As the attack had it: root in /tmp, the project's file named from elsewhere.
    std::vector<std::string> argv = {"/bin/sh",       "-c",        "cd \"$0\" && exec \"$@\"",
                                     scratch / "tmp", MORL_BINARY, "apply",
                                     "--project",     "site",      scratch / "srv/proj/site.yaml"};
    ProcessResult apply = runProcess(daemon.inside(argv));
    ASSERT_EQ(apply.status, 0) << apply.err;
    for (const char* id : {"conf", "data"})
        EXPECT_EQ(readFile(seen + "/pwd-" + std::string(id)), scratch / "srv/proj");
    std::string conf = readFile(seen + "/doc-conf");
    EXPECT_NE(conf.find("content: |\n    port 80\n"), std::string::npos) << conf;
    EXPECT_EQ(readFile(seen + "/data-data"), "root's data\n");
}

TEST_F(ProjectAttackTest, WhatAnotherUserCouldChangeIsRefused) {
    fs::create_directories(scratch / "srv/open");
    scratch.write("srv/open/site.yaml", "kind: file\nid: a\npath: /x\ncontent: x\n");
    ::chmod((scratch / "srv/open").c_str(), 0777);
    scratch.write("srv/group/site.yaml", "kind: file\nid: a\npath: /x\ncontent: x\n", 0664);
    fs::create_symlink(scratch / "srv/proj", scratch / "tmp/link");
    ASSERT_EQ(::lchown((scratch / "tmp/link").c_str(), attacker, attackerGroup), 0);
    ASSERT_EQ(::chown((scratch / "srv/proj/templates").c_str(), attacker, attackerGroup), 0);
    scratch.write("srv/modular/morl.yaml", "modules:\n  - {name: m, source: ../../tmp/site}\n");
    const std::string hint = "; run as root, morl reads a project only where no other user can "
                             "change it (--allow-unsafe-project reads it anyway)";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string refused;
    } cases[] = {
        {"a project directory nobody owns",
         {scratch / "tmp/site"},
         "project directory " + (scratch / "tmp/site") + ": " + (scratch / "tmp/site") +
             " is owned by nobody (uid 65534)"},
        {"a project directory others can write",
         {scratch / "srv/open"},
         "project directory " + (scratch / "srv/open") + ": " + (scratch / "srv/open") +
             " is writable by others (mode 0777)"},
        {"a project file its group can write",
         {scratch / "srv/group"},
         "project file " + (scratch / "srv/group/site.yaml") + ": " +
             (scratch / "srv/group/site.yaml") + " is writable by its group (mode 0664)"},
        {"a link nobody placed on the way",
         {scratch / "tmp/link"},
         "project directory " + (scratch / "tmp/link") + ": " + (scratch / "tmp/link") +
             " is owned by nobody (uid 65534)"},
        {"a vars file nobody planted",
         {"--vars-file", scratch / "tmp/vars.yaml", scratch / "srv/proj"},
         "vars file " + (scratch / "tmp/vars.yaml") + ": " + (scratch / "tmp/vars.yaml") +
             " is owned by nobody (uid 65534)"},
        {"a secrets file nobody planted",
         {"--secrets-file", scratch / "tmp/vars.yaml", scratch / "srv/proj"},
         "secrets file " + (scratch / "tmp/vars.yaml") + ": " + (scratch / "tmp/vars.yaml") +
             " is owned by nobody (uid 65534)"},
        {"a module directory nobody owns",
         {scratch / "srv/modular"},
         "module directory " + (scratch / "tmp/site") + ": " + (scratch / "tmp/site") +
             " is owned by nobody (uid 65534)"},
        {"a template in a directory nobody owns",
         {scratch / "srv/proj"},
         "template " + (scratch / "srv/proj/templates/site.conf") + ": " +
             (scratch / "srv/proj/templates") + " is owned by nobody (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* command : {"apply", "plan"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> args = {command};
            args.insert(args.end(), c.args.begin(), c.args.end());
            ProcessResult r = morl("/", args);
            EXPECT_EQ(r.status, command == std::string("apply") ? 2 : 1) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.refused + hint), std::string::npos) << r.err;
            if (command == std::string("apply")) {
                EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << r.err;
            }
        }
    }

    // The user who ran morl through sudo owns projects of their own making; and a project
    // that another user can change is read when the operator says so.
    ProcessResult own =
        morl("/", {"plan", scratch / "tmp/site"}, {"SUDO_UID=" + std::to_string(attacker)});
    EXPECT_EQ(own.status, 2) << own.err;
    ProcessResult allowed = morl("/", {"plan", "--allow-unsafe-project", scratch / "srv/open"});
    EXPECT_EQ(allowed.status, 2) << allowed.err;
}

// A hostile project ships the operator's own files: a link to a key, or a source that renders
// to a path through a linked directory. Both are refused by name before ssh is ever started,
// on plan and apply alike; the key is in no bundle.
TEST(BundleAttackTest, TheOperatorsKeysStayHome) {
    TempDir scratch;
    const std::string key = scratch.write("home/.ssh/id_ed25519", "PRIVATE KEY\n", 0600);
    const std::string web = scratch / "web";
    // An ssh that keeps what it is sent and reaches nothing.
    const std::string ssh = scratch.write("bin/ssh",
                                          "#!/bin/sh\n/bin/cat > \"$0.bundle-$$\"\n"
                                          "echo ran >> \"$0.ran\"\nexit 255\n",
                                          0755);
    auto run = [&](const std::string& command, const std::string& src) {
        return runProcess({MORL_BINARY, command, "--allow-unknown-kinds", "--host", "web1", "--var",
                           "src=" + src, web},
                          {"PATH=" + (scratch / "bin") + ":/usr/bin:/bin"});
    };
    const struct {
        const char* what;
        std::string link, target, src, refused;
    } cases[] = {
        {"a link to the key", "readme.txt", key, "notes.txt",
         "the symbolic link " + web + "/readme.txt (to " + key +
             ") leads outside the project "
             "directory " +
             web},
        {"a source through a linked directory", ".keys", scratch / "home/.ssh", ".keys/id_ed25519",
         "document a: source .keys/id_ed25519 leads outside the project directory " + web},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(web);
        scratch.write("web/a.yaml", "kind: note\nid: a\nsource: \"{{src}}\"\n");
        scratch.write("web/notes.txt", "notes\n");
        fs::create_symlink(c.target, web + "/" + c.link);
        for (const char* command : {"plan", "apply"}) {
            SCOPED_TRACE(command);
            ProcessResult r = run(command, c.src);
            EXPECT_EQ(r.status, command == std::string("plan") ? 1 : 2) << r.err;
            EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
            EXPECT_FALSE(fileExists(ssh + ".ran")) << "ssh was started";
        }
    }
    // The same project without the links goes to ssh, and the key is in none of it.
    fs::remove(web + "/.keys");
    ProcessResult sent = run("apply", "notes.txt");
    EXPECT_EQ(sent.status, 4) << sent.err; // unreachable: the fake ssh reaches nothing
    ASSERT_TRUE(fileExists(ssh + ".ran"));
    int bundles = 0;
    for (const auto& entry : fs::directory_iterator(scratch / "bin")) {
        if (entry.path().filename().string().starts_with("ssh.bundle-")) {
            ++bundles;
            std::string bundle = readFile(entry.path());
            EXPECT_NE(bundle.find("notes\n"), std::string::npos);
            EXPECT_EQ(bundle.find("PRIVATE KEY"), std::string::npos);
        }
    }
    EXPECT_EQ(bundles, 1);
}

} // namespace
} // namespace morl::testing
