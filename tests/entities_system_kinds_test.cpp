// The kinds that work through systemctl and the account tools refuse a bad document before
// they start any tool. A new account's home is made here in a mount namespace of its own whose
// /etc and /var/log changes stay in memory, and the service kind's decisions are shown against
// a stand-in for systemctl; the real systemd and user database are in the test bed
// (tests/e2e/testbed_kinds_test.sh).

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/entity_runner.h"
#include "support/fake_systemd.h"
#include "support/temp_dir.h"

namespace {

using morl::testing::ActionCall;
using morl::testing::ActionOutcome;
using morl::testing::actOnAccounts;
using morl::testing::createAccount;
using morl::testing::DocumentFiles;
using morl::testing::entityPath;
using morl::testing::FakeSystemd;
using morl::testing::fileExists;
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

const std::string webDocument = "kind: service\nid: e\nname: web.service\n";

// A delete undoes what the document kept: it stops a unit the document kept running and
// disables one it kept enabled; what it left to others stays, and is said.
TEST(ServiceKindTest, DeleteUndoesWhatTheDocumentKept) {
    const struct {
        const char* fields;
        const char* enabled;
        const char* active;
        const char* output;
        const char* changes;
        const char* after;
    } cases[] = {
        {"enabled: true\nstate: running\n", "enabled", "active",
         "service web.service: removed (stopped and disabled)\n",
         "stop -- web.service\n"
         "disable -- web.service\n",
         "disabled inactive"},
        {"enabled: true\nstate: running\n", "disabled", "inactive",
         "service web.service: already gone\n", "", "disabled inactive"},
        {"state: running\n", "enabled", "active",
         "service web.service: removed (stopped; left enabled)\n", "stop -- web.service\n",
         "enabled inactive"},
        {"enabled: true\n", "enabled", "active",
         "service web.service: removed (disabled; left running)\n", "disable -- web.service\n",
         "disabled active"},
        {"reload: true\n", "enabled", "active",
         "service web.service: kept: left running and enabled, which its document did not ask "
         "for\n",
         "", "enabled active"},
        {"enabled: false\nstate: stopped\n", "disabled", "inactive",
         "service web.service: already gone\n", "", "disabled inactive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        FakeSystemd systemd;
        systemd.unit("web.service", c.enabled, c.active, 5);
        ActionOutcome outcome = systemd.act("delete", webDocument + c.fields);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(systemd.changes(), c.changes);
        EXPECT_EQ(systemd.state("web.service"), std::string(c.after) + " 5");
    }
    // A unit whose file went already, and a unit that systemd never knew.
    FakeSystemd systemd;
    systemd.unit("web.service", "disabled", "inactive", 5, "not-found");
    for (const char* name : {"web.service", "other.service"}) {
        SCOPED_TRACE(name);
        ActionOutcome outcome =
            systemd.act("delete", "kind: service\nid: e\nname: " + std::string(name) +
                                      "\nenabled: true\nstate: running\n");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, "service " + std::string(name) + ": already gone\n");
    }
    EXPECT_EQ(systemd.changes(), "");
}

// An update that finds the unit as it should be restarts it, once per change: not when the
// unit entered the active state at or after the change (MORL_TRIGGERED_AFTER, else
// MORL_JOB_STARTED); without either it restarts as it always did.
TEST(ServiceKindTest, AnUpdateRestartsOncePerChange) {
    const std::string running = webDocument + "state: running\n";
    const struct {
        const char* name;
        std::uint64_t enter;
        std::vector<std::string> environment;
        const char* output;
    } cases[] = {
        {"nothing told", 500, {}, "restarted"},
        {"started before the job", 500, {"MORL_JOB_STARTED=1000"}, "restarted"},
        {"started during the job",
         1000,
         {"MORL_JOB_STARTED=1000"},
         "already started after the change"},
        {"started before the change",
         1500,
         {"MORL_JOB_STARTED=1000", "MORL_TRIGGERED_AFTER=2000"},
         "restarted"},
        {"started after the change",
         2500,
         {"MORL_JOB_STARTED=1000", "MORL_TRIGGERED_AFTER=2000"},
         "already started after the change"},
        {"no change told",
         1500,
         {"MORL_JOB_STARTED=1000", "MORL_TRIGGERED_AFTER="},
         "already started after the change"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystemd systemd;
        systemd.unit("web.service", "enabled", "active", c.enter);
        systemd.setNow(3000);
        ActionOutcome outcome = systemd.act("update", running, c.environment);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, "service web.service: " + std::string(c.output) + "\n");
        bool restarted = std::string(c.output) == "restarted";
        EXPECT_EQ(systemd.changes(), restarted ? "restart -- web.service\n" : "");
        EXPECT_EQ(systemd.state("web.service"),
                  "enabled active " + std::to_string(restarted ? 3000 : c.enter));
    }
}

// A project's first job: the service starts, and the updates its three configuration files
// trigger find it started after them. Then a job that changes the files: one restart.
TEST(ServiceKindTest, ThreeTriggersOneStartThenOneRestart) {
    const std::string running = webDocument + "enabled: true\nstate: running\n";
    FakeSystemd systemd;
    systemd.unit("web.service", "disabled", "inactive", 0);
    systemd.setNow(1200);
    const std::vector<std::string> first = {"MORL_JOB_STARTED=1000", "MORL_TRIGGERED_AFTER=1100"};
    EXPECT_EQ(systemd.act("create", running, {"MORL_JOB_STARTED=1000"}).output,
              "service web.service: enabled\nservice web.service: started\n");
    for (int trigger = 0; trigger < 3; ++trigger)
        EXPECT_EQ(systemd.act("update", running, first).output,
                  "service web.service: already started after the change\n");
    EXPECT_EQ(systemd.changes(), "enable -- web.service\nstart -- web.service\n");

    systemd.setNow(2200);
    const std::vector<std::string> second = {"MORL_JOB_STARTED=2000", "MORL_TRIGGERED_AFTER=2100"};
    EXPECT_EQ(systemd.act("compare", running, second).status, 0);
    EXPECT_EQ(systemd.act("update", running, second).output, "service web.service: restarted\n");
    for (int trigger = 0; trigger < 2; ++trigger)
        EXPECT_EQ(systemd.act("update", running, second).output,
                  "service web.service: already started after the change\n");
    EXPECT_EQ(systemd.changes(), "restart -- web.service\n");
}

// A reload leaves the unit active, so systemd keeps no time of it: the kind keeps its own, in
// /run, and reloads once per change as well.
TEST(ServiceKindTest, AReloadingUnitIsReloadedOncePerChange) {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t micros = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    const std::string reloading = webDocument + "state: running\nreload: true\n";
    FakeSystemd systemd;
    systemd.unit("web.service", "enabled", "active", 5);
    const std::vector<std::string> change = {"MORL_JOB_STARTED=10",
                                             "MORL_TRIGGERED_AFTER=" + std::to_string(micros)};
    EXPECT_EQ(systemd.act("update", reloading, change).output, "service web.service: reloaded\n");
    EXPECT_EQ(systemd.act("update", reloading, change).output,
              "service web.service: already reloaded after the change\n");
    EXPECT_EQ(systemd.changes(), "reload -- web.service\n");
    struct stat records {};
    ASSERT_EQ(::stat((systemd.scratch / "run/morl-service").c_str(), &records), 0);
    EXPECT_EQ(records.st_mode & 07777, 0700u);
    EXPECT_EQ(records.st_uid, 0u);

    // A later change is reloaded again.
    const std::vector<std::string> later = {
        "MORL_JOB_STARTED=10", "MORL_TRIGGERED_AFTER=" + std::to_string(micros + 60000000)};
    EXPECT_EQ(systemd.act("update", reloading, later).output, "service web.service: reloaded\n");
    EXPECT_EQ(systemd.changes(), "reload -- web.service\n");
}

// The compares of the user and group kinds say each field that differs, and change nothing:
// the user database is byte for byte what it was.
TEST(AccountKindsTest, CompareSaysEachFieldThatDiffersAndChangesNothing) {
    const std::string made =
        "groupadd --gid 2390 morl-cmp && useradd --no-create-home --uid 2391 --gid morl-cmp "
        "--shell /bin/sh morl-cmp-u || exit 98\n"
        "sums() { sha256sum /etc/passwd /etc/group /etc/shadow /etc/gshadow; }\n"
        "sums >\"$T/before\"";
    const std::string same =
        "sums | cmp -s - \"$T/before\" && echo 'the user database is unchanged'";
    const struct {
        const char* kind;
        const char* document;
        int status;
        const char* output;
    } cases[] = {
        {"user",
         "kind: user\nid: e\nname: morl-cmp-u\nuid: 2392\ngroup: root\ngroups: [morl-cmp]\n"
         "home: /srv/cmp\nshell: /bin/bash\ncomment: Someone\n",
         1,
         "user morl-cmp-u: uid: is 2391, want 2392\n"
         "user morl-cmp-u: group: is morl-cmp, want root\n"
         "user morl-cmp-u: groups: is none, want morl-cmp\n"
         "user morl-cmp-u: home: is /home/morl-cmp-u, want /srv/cmp\n"
         "user morl-cmp-u: shell: is /bin/sh, want /bin/bash\n"
         "user morl-cmp-u: comment: is \"\", want \"Someone\"\n"},
        {"user", "kind: user\nid: e\nname: morl-cmp-u\nuid: 2391\nshell: /bin/sh\n", 0, ""},
        {"user", "kind: user\nid: e\nname: morl-cmp-none\n", 1, "user morl-cmp-none: missing\n"},
        {"group", "kind: group\nid: e\nname: morl-cmp\ngid: 2399\n", 1,
         "group morl-cmp: gid: is 2390, want 2399\n"},
        {"group", "kind: group\nid: e\nname: morl-cmp-none\n", 1, "group morl-cmp-none: missing\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        TempDir scratch;
        ActionOutcome outcome = actOnAccounts(scratch, c.kind, "compare", c.document, made, same);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.output, std::string(c.output) + "the user database is unchanged\n");
    }
    EXPECT_EQ(::getpwnam("morl-cmp-u"), nullptr) << "the host's user database was changed";
}

// The service kind's compare says how the unit differs, and only asks: no start or stop, and
// no reload of systemd's units, also when a unit file changed since systemd read it.
TEST(ServiceKindTest, CompareSaysHowTheUnitDiffersAndChangesNothing) {
    const struct {
        const char* fields;
        const char* enabled;
        const char* active;
        const char* load;
        int status;
        const char* output;
    } cases[] = {
        {"enabled: true\nstate: running\n", "disabled", "inactive", "loaded", 1,
         "service web.service: disabled, want enabled\n"
         "service web.service: inactive, want running\n"},
        {"enabled: false\nstate: stopped\n", "enabled", "active", "loaded", 1,
         "service web.service: enabled, want disabled\n"
         "service web.service: active, want stopped\n"},
        {"state: running\n", "disabled", "failed", "loaded", 1,
         "service web.service: failed, want running\n"},
        {"enabled: true\nstate: running\n", "enabled", "active", "loaded", 0, ""},
        {"state: running\n", "disabled", "inactive", "not-found", 1,
         "service web.service: no such unit\n"},
        {"state: running\n", "masked", "inactive", "masked", 1, "service web.service: masked\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fields) + c.enabled + " " + c.active);
        FakeSystemd systemd;
        systemd.unit("web.service", c.enabled, c.active, 5, c.load);
        systemd.scratch.write("units/web.service/stale", "yes\n");
        ActionOutcome outcome = systemd.act("compare", webDocument + c.fields);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(systemd.changes(), "");
    }
}

} // namespace
