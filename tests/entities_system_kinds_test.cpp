// The kinds that work through systemctl and the account tools refuse a bad document before
// they start any tool. Only refusals run here, and a new account's home, in a mount namespace
// of its own whose /etc and /var/log changes stay in memory: everything else changes the
// machine's services and accounts, so it is tested in the systemd test bed
// (tests/e2e/testbed_kinds_test.sh).

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/case_name.h"
#include "support/entity_runner.h"
#include "support/temp_dir.h"

namespace {

using morl::testing::ActionCall;
using morl::testing::ActionOutcome;
using morl::testing::createAccount;
using morl::testing::DocumentFiles;
using morl::testing::entityPath;
using morl::testing::readFile;
using morl::testing::runAction;
using morl::testing::TempDir;

struct Refusal {
    const char* kind;
    const char* document;
    const char* message;
    const char* action = "create";
};

void PrintTo(const Refusal& c, std::ostream* out) {
    *out << c.document;
}

const Refusal refusals[] = {
    {"service", "kind: service\nid: e\nstate: running\n",
     "service e: error: missing field \"name\"\n"},
    // Nothing in the name may reach systemctl as an option or as a second unit.
    {"service", "kind: service\nid: e\nname: --root=/tmp\n",
     "service e: error: field \"name\" is not a systemd unit name: \"--root=/tmp\"\n"},
    {"service", "kind: service\nid: e\nname: 'nginx ssh'\n",
     "service e: error: field \"name\" is not a systemd unit name: \"nginx ssh\"\n"},
    {"service", "kind: service\nid: e\nname: ../../etc/x.service\n",
     "service e: error: field \"name\" is not a systemd unit name: \"../../etc/x.service\"\n",
     "compare"},
    {"service", "kind: service\nid: e\nname: nginx\nstate: started\n",
     "service e: error: field \"state\" must be \"running\" or \"stopped\", not \"started\"\n"},
    {"service", "kind: service\nid: e\nname: nginx\nenabled: \"yes\"\n",
     "service e: error: field \"enabled\" must be true or false, not text\n"},
    {"service", "kind: service\nid: e\nname: nginx\nreload: 1\n",
     "service e: error: field \"reload\" must be true or false, not an integer\n", "update"},
    {"service", "kind: service\nid: e\nname: nginx\n",
     "service e: error: unknown action \"restart\"\n", "restart"},
    {"group", "kind: group\nid: e\ngid: 10\n", "group e: error: missing field \"name\"\n"},
    {"group", "kind: group\nid: e\nname: -f\n",
     "group e: error: field \"name\" is not a valid group name: \"-f\"\n"},
    {"group", "kind: group\nid: e\nname: 'a:b'\n",
     "group e: error: field \"name\" is not a valid group name: \"a:b\"\n", "delete"},
    {"group", "kind: group\nid: e\nname: ops\ngid: -1\n",
     "group e: error: field \"gid\" must be a number from 0 to 4294967294\n"},
    {"group", "kind: group\nid: e\nname: ops\ngid: 4294967295\n",
     "group e: error: field \"gid\" must be a number from 0 to 4294967294\n"},
    {"group", "kind: group\nid: e\nname: ops\ngid: \"100\"\n",
     "group e: error: field \"gid\" must be a number from 0 to 4294967294\n"},
    {"group", "kind: group\nid: e\nname: ops\nsystem: \"true\"\n",
     "group e: error: field \"system\" must be true or false, not text\n"},
    {"user", "kind: user\nid: e\nname: 0day\n",
     "user e: error: field \"name\" is not a valid user name: \"0day\"\n"},
    {"user", "kind: user\nid: e\nname: alice\nuid: 1.5\n",
     "user e: error: field \"uid\" must be a number from 0 to 4294967294\n"},
    {"user", "kind: user\nid: e\nname: alice\ngroup: no-such-group-of-morl\n",
     "user e: error: field \"group\" names no group of this machine: \"no-such-group-of-morl\"\n"},
    {"user", "kind: user\nid: e\nname: alice\ngroups: wheel\n",
     "user e: error: field \"groups\" must be a list of group names\n"},
    {"user", "kind: user\nid: e\nname: alice\ngroups: [wheel, 'a,b']\n",
     "user e: error: field \"groups\" must be a list of group names\n"},
    {"user", "kind: user\nid: e\nname: alice\nhome: home/alice\n",
     "user e: error: field \"home\" must be an absolute path, not \"home/alice\"\n"},
    {"user", "kind: user\nid: e\nname: alice\nshell: /bin/../bin/sh\n",
     "user e: error: field \"shell\" must be a plain absolute path (no \"//\", \".\" or \"..\")\n"},
    // A ":" would add fields to the account's line in the user database.
    {"user", "kind: user\nid: e\nname: alice\ncomment: 'x:0:0::/root:/bin/sh'\n",
     "user e: error: field \"comment\" must not hold \":\"\n"},
    {"user", "kind: user\nid: e\nname: alice\ncomment: |\n    a\n    b\n",
     "user e: error: field \"comment\" must be one line\n"},
    {"user", "kind: user\nid: e\nname: alice\nremove_home: yes\n",
     "user e: error: field \"remove_home\" must be true or false, not text\n", "delete"},
};

class SystemKindRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(SystemKindRefusalTest, RefusesBeforeStartingAnyTool) {
    const Refusal& c = GetParam();
    TempDir scratch;
    std::string doc = scratch.path() + "/doc.yaml";
    DocumentFiles().write(doc, c.document);
    auto outcome =
        runAction(ActionCall{entityPath(c.kind), c.action, "e", doc, "", scratch.path(), {}});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.output, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SystemKindRefusalTest, ::testing::ValuesIn(refusals),
    [](const ::testing::TestParamInfo<Refusal>& info) {
        return morl::testing::indexedName(
            info.index,
            std::string(info.param.kind) + " " +
                std::string(info.param.message).substr(std::string(info.param.message).find(':')));
    });

// A new account's home is made by the kind where only root can write, with the skeleton and
// the mode of login.defs, and given to the account; below a directory that another user owns
// or can write it is refused before the account is made.
TEST(UserHomeTest, MadeOnlyWhereOnlyRootCanWrite) {
    TempDir scratch;
    ::chmod(scratch.path().c_str(), 0755);
    for (const char* dir : {"homes", "theirs", "shared", "sticky"})
        std::filesystem::create_directory(scratch / dir);
    ASSERT_EQ(::chown((scratch / "theirs").c_str(), 65534, 65534), 0);
    ::chmod((scratch / "shared").c_str(), 0777);
    ::chmod((scratch / "sticky").c_str(), 01777);
    const std::string account = "kind: user\nid: e\nname: morl-home-test\nhome: ";
    const struct {
        const char* home;
        const char* refusal;
    } refused[] = {
        {"theirs/alice", "theirs is owned by uid 65534"},
        {"shared/alice", "shared can be written by others than root"},
        {"sticky/alice", "sticky can be written by others than root"},
        {"shared/new/alice", "shared can be written by others than root"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.home);
        ActionOutcome outcome = createAccount(scratch, account + scratch / c.home + "\n",
                                              "getent passwd morl-home-test");
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output, "user morl-home-test: error: field \"home\": " +
                                      scratch / c.refusal + ": not trusting what is in it\n");
        EXPECT_FALSE(std::filesystem::exists(scratch / c.home));
    }

    ActionOutcome made =
        createAccount(scratch, account + scratch / "homes/alice" + "\n",
                      "cd " + scratch / "homes/alice" +
                          " && diff -r /etc/skel . && find . -mindepth 1 ! -user morl-home-test"
                          " && stat -c '%a %U %G' .");
    ASSERT_EQ(made.status, 0) << made.output;
    // As login.defs says: Debian's has UMASK 022 and no HOME_MODE, which makes homes 0755.
    std::string defs = readFile("/etc/login.defs");
    std::string mode = defs.find("\nUMASK\t\t022\n") != std::string::npos &&
                               defs.find("\nHOME_MODE") == std::string::npos
                           ? "755"
                           : "";
    EXPECT_NE(made.output.find("user morl-home-test: created with uid "), std::string::npos)
        << made.output;
    if (!mode.empty()) {
        EXPECT_NE(made.output.find("user morl-home-test: home " + scratch / "homes/alice" +
                                   " made, mode 0" + mode + "\n"),
                  std::string::npos)
            << made.output;
    }
    // The last line: the home itself, owned by the account, holding the skeleton and no entry
    // of another.
    EXPECT_TRUE(made.output.ends_with(mode + " morl-home-test morl-home-test\n")) << made.output;
    EXPECT_EQ(::getpwnam("morl-home-test"), nullptr) << "the host's user database was changed";
}

} // namespace
