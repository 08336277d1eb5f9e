// The fleet's pieces that decide alone: the inventory, the remote command line, and how the
// hosts' outcomes make one exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/fleet/fleet.h"
#include "client/fleet/fleet_status.h"
#include "support/process.h"

namespace morl::client {
namespace {

TEST(InventoryTest, HostsCommentsAndErrors) {
    struct Case {
        const char* text;
        std::vector<std::string> hosts;
        std::string error;
    };
    const Case cases[] = {
        {"# web\nweb1\n\n  root@web2   # the second\r\nssh://db:2222\n#\n",
         {"web1", "root@web2", "ssh://db:2222"},
         ""},
        {"", {}, ""},
        {"web1\nweb 2\n", {}, "hosts:2: one host a line"},
        {"web1\n-oProxyCommand=x\n", {}, "hosts:2: host -oProxyCommand=x: a host must not start"},
        {"web1\nweb\x01"
         "2\n",
         {},
         "hosts:2: host web\x01"
         "2: holds white space or a control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<std::vector<std::string>> hosts = parseInventory(c.text, "hosts");
        if (c.error.empty()) {
            ASSERT_TRUE(hosts) << hosts.error().text;
            EXPECT_EQ(hosts.value(), c.hosts);
        } else {
            ASSERT_FALSE(hosts);
            EXPECT_TRUE(hosts.error().text.starts_with(c.error)) << hosts.error().text;
        }
    }
}

TEST(RemoteCommandTest, EveryWordArrivesAsItWasInEveryShell) {
    const std::vector<std::string> words = {"it's web", "$HOME",     "`id`",        "a;b|c&d",
                                            "*",        "new\nline", "back\\slash", "\"q\"",
                                            "",         "-x",        "!event"};
    std::vector<std::string> argv = {"printf", "%s\\0"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string line = remoteCommandLine(argv);
    std::string expected;
    for (const std::string& word : words)
        expected += word + '\0';
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        SCOPED_TRACE(shell);
        morl::testing::ProcessResult r = morl::testing::runProcess({shell, "-c", line});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
    }
}

TEST(OutcomeTest, TheWorstHostGivesTheExitStatus) {
    struct Case {
        std::vector<int> remote; // the remote morl's detailed exit statuses, 255 for ssh
        int plain;
        int detailed;
    };
    const Case cases[] = {
        {{0, 0}, 0, 0},       {{0, 2}, 0, 2}, {{2, 3}, 3, 3}, // one host busy
        {{3, 255}, 4, 5},                                     // unreachable is worse than busy
        {{127, 0}, 4, 5},                                     // morl cannot run there
        {{5, 1}, 2, 1},      // a rejected bundle is worse than an unreachable daemon
        {{1, 4}, 1, 4},      // a failed run is worse still
        {{4, 6, 255}, 1, 6}, // and one after changes the worst of all runs
        {{6, 130}, 130, 130}, {{}, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<HostOutcome> outcomes;
        std::string trace;
        for (int status : c.remote) {
            outcomes.push_back(applyOutcome(status, false));
            trace += std::to_string(status) + " ";
        }
        SCOPED_TRACE(trace);
        HostOutcome worst = worstOutcome(outcomes);
        EXPECT_EQ(outcomeStatus(worst, ExitCodes{false}), c.plain);
        EXPECT_EQ(outcomeStatus(worst, ExitCodes{true}), c.detailed);
    }
    EXPECT_EQ(applyOutcome(0, true), HostOutcome::interrupted);
}

TEST(OutcomeTest, ProjectIdsThatCannotNameADirectory) {
    for (const char* id : {"web", "it's web", "web.old", "w"})
        EXPECT_TRUE(checkBundleProjectID(id)) << id;
    for (std::string id :
         {std::string(""), std::string("."), std::string(".."), std::string(".web.Ab12Cd"),
          std::string("a/b"), std::string("a\0b", 3), std::string(201, 'x')})
        EXPECT_FALSE(checkBundleProjectID(id)) << id;
}

} // namespace
} // namespace morl::client
