// Sharing one ssh login per host among the steps of a run, against real OpenSSH servers on
// 127.0.0.1 (see SshFleet): the sessions ride on one connection per host, the control
// sockets sit in a private directory, and nothing of it outlives close().
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ssh_connection.h"
#include "support/process.h"
#include "support/sshd_harness.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

namespace fs = std::filesystem;

int countOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++count;
    return count;
}

// The processes whose command line names path (an ssh master names its socket).
std::vector<std::string> processesNaming(const std::string& path) {
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (entry.path().filename() != std::to_string(::getpid()) &&
            line.find(path) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

bool goneWithin(const std::string& path, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!processesNaming(path).empty()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class SshConnectionTest : public ::testing::Test {
protected:
    SshConnectionTest() : fleet(2) {
        // The run's temporary directory is the test's own.
        const char* old = std::getenv("TMPDIR");
        oldTmpdir = old != nullptr ? old : "";
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    ~SshConnectionTest() override {
        if (oldTmpdir.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", oldTmpdir.c_str(), 1);
    }

    // The fleet's NAME=VALUE options; sharing: without the harness's own "no sharing" ones.
    std::vector<std::string> options(bool sharing) const {
        std::vector<std::string> pairs = fleet.sshOptions(), out;
        for (std::size_t i = 1; i < pairs.size(); i += 2)
            if (!sharing || !pairs[i].starts_with("Control"))
                out.push_back(pairs[i]);
        return out;
    }

    // One step on host i: a session through the run's connections.
    ProcessResult step(const client::SshConnections& connections, std::size_t i,
                       const std::vector<std::string>& userOptions, const std::string& command) {
        std::vector<std::string> argv = {"ssh", "-T", "-o", "BatchMode=yes"};
        for (const std::string& option : userOptions)
            argv.insert(argv.end(), {"-o", option});
        std::vector<std::string> shared = connections.options(i);
        argv.insert(argv.end(), shared.begin(), shared.end());
        argv.insert(argv.end(), {"--", fleet[i].destination(), command});
        return runProcess(argv);
    }

    int logins(std::size_t i) { return countOf(fleet[i].log(), "Accepted publickey"); }

    SshFleet fleet;
    TempDir tmp;
    std::string oldTmpdir;
};

TEST_F(SshConnectionTest, AHostsStepsShareOneLoginAndNothingOutlivesTheRun) {
    std::vector<std::string> userOptions = options(true);
    Result<client::SshConnections> opened = client::SshConnections::open(userOptions);
    ASSERT_TRUE(opened) << opened.error().text;
    client::SshConnections connections = std::move(opened).value();
    const std::string dir = connections.directory();
    ASSERT_TRUE(dir.starts_with(tmp.path() + "/")) << dir;

    // Only this user can enter the directory of the sockets.
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    std::vector<int> before = {logins(0), logins(1)};
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < 2; ++i) {
            // Each step's output and status arrive, and its outputs close when it ends (a
            // master that held them would make this wait forever).
            ProcessResult r =
                step(connections, i, userOptions,
                     "echo step " + std::to_string(round) + "; exit " + std::to_string(round));
            EXPECT_EQ(r.status, round) << r.err;
            EXPECT_EQ(r.out, "step " + std::to_string(round) + "\n");
        }
    // Three steps, one login each.
    EXPECT_EQ(logins(0) - before[0], 1) << fleet[0].log();
    EXPECT_EQ(logins(1) - before[1], 1) << fleet[1].log();
    EXPECT_EQ(processesNaming(dir).size(), 2u);

    connections.close({fleet[0].destination(), fleet[1].destination()});
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(goneWithin(dir, std::chrono::seconds(10)));
    // No process of the run names the temporary directory any more.
    EXPECT_EQ(processesNaming(tmp.path()).size(), 0u);
}

TEST_F(SshConnectionTest, UserOptionsThatTurnSharingOffWin) {
    // The user's ControlMaster=no and ControlPath=none come first, and ssh keeps them.
    std::vector<std::string> userOptions = options(false);
    Result<client::SshConnections> opened = client::SshConnections::open(userOptions);
    ASSERT_TRUE(opened) << opened.error().text;
    client::SshConnections connections = std::move(opened).value();
    const std::string dir = connections.directory();
    int before = logins(0);
    for (int round = 0; round < 2; ++round) {
        ProcessResult r = step(connections, 0, userOptions, "echo plain");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "plain\n");
    }
    EXPECT_EQ(logins(0) - before, 2);
    EXPECT_TRUE(fs::is_empty(dir));
    connections.close({fleet[0].destination(), fleet[1].destination()});
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SshConnectionTest, AnUnreachableHostLeavesNoMasterAndTheOthersClose) {
    std::vector<std::string> userOptions = options(true);
    Result<client::SshConnections> opened = client::SshConnections::open(userOptions);
    ASSERT_TRUE(opened) << opened.error().text;
    client::SshConnections connections = std::move(opened).value();
    const std::string dir = connections.directory();
    std::string closed = SshFleet::closedDestination();

    ProcessResult reached = step(connections, 0, userOptions, "true");
    EXPECT_EQ(reached.status, 0) << reached.err;
    std::vector<std::string> argv = {"ssh", "-T", "-o", "BatchMode=yes"};
    for (const std::string& option : userOptions)
        argv.insert(argv.end(), {"-o", option});
    std::vector<std::string> shared = connections.options(1);
    argv.insert(argv.end(), shared.begin(), shared.end());
    argv.insert(argv.end(), {"--", closed, "true"});
    ProcessResult refused = runProcess(argv);
    EXPECT_EQ(refused.status, 255);

    connections.close({fleet[0].destination(), closed});
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(goneWithin(dir, std::chrono::seconds(10)));
}

TEST_F(SshConnectionTest, AFleetRunLogsInOnceOnEachHostAndLeavesNothingBehind) {
    // One step on each host: one login each, and no ssh process of the run outlives it.
    TempDir project;
    project.write("web/a.yaml", "kind: note\nid: a\n");
    std::vector<std::string> argv = {MORL_BINARY, "apply", "--detailed-exitcodes"};
    for (const std::string& option : options(false))
        argv.insert(argv.end(), {"--ssh-option", option});
    argv.insert(argv.end(),
                {"--host", fleet[0].destination() + "," + fleet[1].destination(), project / "web"});
    std::vector<int> before;
    for (std::size_t i = 0; i < 2; ++i) {
        fleet[i].daemon().addScript("note", "#!/bin/sh\necho \"$1 $2\"\n");
        before.push_back(logins(i));
    }
    for (int expected : {2, 0}) { // created, then unchanged
        ProcessResult r = runProcess(argv, {"NO_COLOR=1"});
        EXPECT_EQ(r.status, expected) << r.err;
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_EQ(logins(i) - before[i], 1) << fleet[i].log();
        before = {logins(0), logins(1)};
        for (const fs::directory_entry& entry : fs::directory_iterator(tmp.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("morl-ssh-")) << entry.path();
        EXPECT_TRUE(goneWithin(tmp.path() + "/morl-ssh-", std::chrono::seconds(10)));
    }
}

} // namespace
} // namespace morl::testing
