// The example project applied end to end: the real daemon in a private mount namespace runs
// the shipped kinds, linked into its entities directory as the package links them, against
// private views of /etc and /usr/local.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "model/protocol.h"
#include "support/daemon_harness.h"
#include "support/entity_runner.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

const std::string project = std::string(MORL_SOURCE_DIR) + "/examples/projects/motd";

class ExampleProjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* kind : {"file", "directory", "symlink", "line", "package"})
            std::filesystem::create_symlink(entityPath(kind),
                                            daemon.dir() + "/etc-morl/entities/" + kind);
        daemon.privateDirectory("/etc");
        daemon.privateDirectory("/usr/local");
        daemon.start();
    }

    // One job of the project, as a client sends it: begin with the project's directory as
    // pwd, the project's file as one data chunk, end. Returns the reply to the end.
    std::string apply() {
        Client client(daemon.socketPath());
        std::string begin = controlDocument(std::string(beginKind), "motd") +
                            "annotations:\n    pwd: " + project + "\n";
        EXPECT_EQ(client.request("POST", "/", begin).body, "Provisioning started for motd\n");
        EXPECT_EQ(client.request("POST", "/", readFile(project + "/motd.yaml")).body,
                  "Data accepted\n");
        return client.request("POST", "/", controlDocument(std::string(endKind), "motd")).body;
    }

    std::string inside(const std::string& command) { return daemon.inNamespace(command).out; }

    Daemon daemon;
};

TEST_F(ExampleProjectTest, CreatesThenFindsEverythingUnchangedThenRepairsDrift) {
    // What Debian ships already is left as it is; a machine without it gets it created.
    std::string scriptsDir = std::filesystem::is_directory("/etc/update-motd.d")
                                 ? ""
                                 : "directory /etc/update-motd.d: created\n";
    std::string notice = fileExists("/etc/motd") ? "line /etc/motd: line added\n"
                                                 : "line /etc/motd: created with the line\n";
    EXPECT_EQ(apply(), "directory /usr/local/share/motd: created\n"
                       "file /usr/local/share/motd/welcome.txt: created\n"
                       "file /usr/local/share/motd/50-welcome: created\n" +
                           scriptsDir +
                           "symlink /etc/update-motd.d/50-welcome: created, pointing to "
                           "/usr/local/share/motd/50-welcome\n" +
                           notice +
                           "Triggering update of motd-link defined by dependencies\n"
                           "[morl] Provisioning succeeded for motd\n");

    // What a login shows: the link runs the script, which prints the greeting.
    EXPECT_EQ(inside("/etc/update-motd.d/50-welcome"), readFile(project + "/welcome.txt"));
    EXPECT_EQ(inside("grep -c -x -F 'This machine is provisioned by morl: local changes may be "
                     "undone.' /etc/motd"),
              "1\n");
    EXPECT_EQ(inside("stat -c '%a %U' /usr/local/share/motd /usr/local/share/motd/50-welcome"),
              "755 root\n755 root\n");
    EXPECT_FALSE(fileExists("/usr/local/share/motd")); // the host is untouched

    // An untouched machine: every document is unchanged, nothing is updated.
    const std::string unchanged = "Entity unchanged: motd-dir\n"
                                  "Entity unchanged: motd-text\n"
                                  "Entity unchanged: motd-script\n"
                                  "Entity unchanged: motd-scripts-dir\n"
                                  "Entity unchanged: motd-link\n"
                                  "Entity unchanged: motd-notice\n"
                                  "[morl] Provisioning succeeded for motd\n";
    EXPECT_EQ(apply(), unchanged);

    // Drift: the compare says why, the update repairs it, its trigger refreshes the link.
    inside("echo changed by hand >/usr/local/share/motd/welcome.txt");
    EXPECT_EQ(apply(), "Entity unchanged: motd-dir\n"
                       "file /usr/local/share/motd/welcome.txt: content differs\n"
                       "--- /usr/local/share/motd/welcome.txt (now)\n"
                       "+++ /usr/local/share/motd/welcome.txt (wanted)\n"
                       "@@ -1 +1,3 @@\n"
                       "-changed by hand\n"
                       "+\n"
                       "+  Welcome. This greeting comes from the morl example project \"motd\".\n"
                       "+\n"
                       "Entity changed on the target system, running update for motd-text\n"
                       "file /usr/local/share/motd/welcome.txt: content changed\n"
                       "Entity unchanged: motd-script\n"
                       "Entity unchanged: motd-scripts-dir\n"
                       "Entity unchanged: motd-link\n"
                       "Entity unchanged: motd-notice\n"
                       "Triggering update of motd-link defined by dependencies\n"
                       "[morl] Provisioning succeeded for motd\n");
    EXPECT_EQ(inside("cat /usr/local/share/motd/welcome.txt"), readFile(project + "/welcome.txt"));
    EXPECT_EQ(apply(), unchanged);
}

// A document posted straight to the daemon, as curl would, never meets the client's checks:
// the kind refuses the field it does not know before it touches anything.
TEST_F(ExampleProjectTest, AKindRefusesAnUnknownFieldOfADocumentPostedDirectly) {
    Client client(daemon.socketPath());
    EXPECT_EQ(client.request("POST", "/", controlDocument(std::string(beginKind), "typo")).body,
              "Provisioning started for typo\n");
    EXPECT_EQ(client
                  .request("POST", "/",
                           "kind: file\nid: motd-copy\npath: /usr/local/share/motd-copy\n"
                           "content: hi\nmdoe: \"0600\"\n")
                  .body,
              "Data accepted\n");
    std::string reply =
        client.request("POST", "/", controlDocument(std::string(endKind), "typo")).body;
    EXPECT_NE(reply.find("file motd-copy: error: unknown field \"mdoe\" (did you mean "
                         "\"mode\"?)\n"),
              std::string::npos)
        << reply;
    EXPECT_EQ(inside("test -e /usr/local/share/motd-copy || echo absent"), "absent\n");
}

// The quick start's note kind, called as the daemon calls it, with a /var/lib of its own: it
// keeps the note in a directory that only root can enter, reports drift, removes the note
// with one outcome line, and fails without claiming success when it cannot write.
TEST(NoteExampleTest, KeepsTheNoteInARootOnlyDirectory) {
    TempDir scratch;
    std::string doc = scratch.write("doc.yaml", "kind: note\nid: hello\ntext: Hello\n");
    const std::string script = R"(PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t tmpfs -o mode=0755 tmpfs /var/lib || exit 99
note() { env -i MORL_PWD=/ MORL_DOCUMENT="$MORL_DOCUMENT" MORL_OLD_DOCUMENT= "$0" "$@"; }
note create hello; echo "create $?"
stat -c '%a %U' /var/lib/morl-notes /var/lib/morl-notes/hello.note
note compare hello; echo "compare $?"
echo changed >>/var/lib/morl-notes/hello.note
note compare hello; echo "compare after a change $?"
note update hello; echo "update $?"
note delete hello; echo "delete $?"
note compare hello; echo "compare after the delete $?"
note delete hello; echo "delete again $?"
ls -A /var/lib/morl-notes
rm -r /var/lib/morl-notes && touch /var/lib/morl-notes
note create hello 2>/dev/null; echo "create over a file $?"
note create ../x 2>&1; echo "create ../x $?"
)";
    ProcessResult r =
        runProcess({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    script, MORL_SOURCE_DIR "/examples/entities/note"},
                   {"MORL_DOCUMENT=" + doc});
    EXPECT_EQ(r.out, "note hello: wrote /var/lib/morl-notes/hello.note\n"
                     "create 0\n"
                     "700 root\n600 root\n"
                     "compare 0\n"
                     "note hello: differs\n"
                     "compare after a change 1\n"
                     "note hello: wrote /var/lib/morl-notes/hello.note\n"
                     "update 0\n"
                     "note hello: removed\n"
                     "delete 0\n"
                     "note hello: missing\n"
                     "compare after the delete 1\n"
                     "note hello: already gone\n"
                     "delete again 0\n"
                     "create over a file 1\n"
                     "note: an id such as \"../x\" cannot name a note\n"
                     "create ../x 2\n")
        << r.err;
}

} // namespace
} // namespace morl::testing
