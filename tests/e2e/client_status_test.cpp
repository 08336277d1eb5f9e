// What the daemon is doing, asked without waiting for its job lock: the status document, the
// status command, and apply and abort, which ask it before they would otherwise wait.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/daemon_harness.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

namespace json = boost::json;

const std::string beginKind = "morl.internal/begin";
const std::string endKind = "morl.internal/end";
const std::string statusKind = "morl.internal/status";

// Prints and records each action; the entity s prints a line, then waits for the file
// "release" (giving up after a minute, which the tests then see as a failure).
std::string script(const std::string& dir) {
    return "#!/bin/sh\necho \"$1 $2\" >> " + dir + "/actions\necho \"$1 $2\"\n" +
           "if [ \"$2\" = s ]; then\n"
           "    i=0\n"
           "    while [ ! -e " +
           dir +
           "/release ]; do\n"
           "        i=$((i+1)); if [ $i -gt 1200 ]; then echo 'gave up waiting'; exit 1; fi\n"
           "        /bin/sleep 0.05\n"
           "    done\n"
           "fi\nexit 0\n";
}

std::string rawPost(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: morl\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The entries of a status reply, one "key: value" a line, values as written.
std::map<std::string, std::string> entriesOf(const std::string& body) {
    std::map<std::string, std::string> entries;
    std::regex line("([a-z]+): ([^\n]*)\n");
    for (std::sregex_iterator it(body.begin(), body.end(), line), end; it != end; ++it)
        entries[(*it)[1]] = (*it)[2];
    return entries;
}

const std::regex quotedUtc("\"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z\"");

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ClientStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.addScript("file", script(daemon.dir()));
        daemon.start();
        files.write("web/a.yaml", "kind: file\nid: w\n");
    }

    HttpReply status() {
        Client client(daemon.socketPath());
        return client.request("POST", "/", controlDocument(statusKind, "any"));
    }

    ProcessResult morl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {MORL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(daemon.inside(argv));
    }

    std::string actions() {
        std::string path = daemon.dir() + "/actions";
        return fileExists(path) ? readFile(path) : "";
    }

    // Opens job "other" with a quick entity and the slow s, and sends its end on a connection
    // of its own; returns that connection once s has started, the run holding the job lock.
    std::unique_ptr<Client> startHeldRun() {
        Client client(daemon.socketPath());
        client.request("POST", "/", controlDocument(beginKind, "other"));
        client.request("POST", "/", "kind: file\nid: quick\n---\nkind: file\nid: s\n");
        auto end = std::make_unique<Client>(daemon.socketPath());
        end->send(rawPost(controlDocument(endKind, "other")));
        end->readUntil("create s\n");
        return end;
    }

    void release() { std::ofstream(daemon.dir() + "/release") << "go\n"; }

    Daemon daemon;
    TempDir files;
};

TEST_F(ClientStatusTest, AllThreeStatesWhileASlowScriptRuns) {
    HttpReply idle = status();
    EXPECT_EQ(idle.status, 200);
    EXPECT_EQ(idle.headers["content-type"], "text/plain");
    EXPECT_EQ(idle.body, "state: idle\n");
    ProcessResult shown = morl({"status"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "idle: no job is open\n");
    EXPECT_EQ(json::parse(morl({"status", "--json"}).out), json::parse(R"({"state":"idle"})"));

    Client client(daemon.socketPath());
    client.request("POST", "/", controlDocument(beginKind, "other"));
    const std::string first = "kind: file\nid: quick\n";
    const std::string second = "---\nkind: file\nid: s\n";
    client.request("POST", "/", first);
    client.request("POST", "/", second);
    std::map<std::string, std::string> collecting = entriesOf(status().body);
    EXPECT_EQ(collecting["state"], "collecting");
    EXPECT_EQ(collecting["project"], "other");
    EXPECT_TRUE(std::regex_match(collecting["since"], quotedUtc)) << collecting["since"];
    EXPECT_EQ(collecting["chunks"], "2");
    // What the job holds: each chunk and the line feed after it.
    EXPECT_EQ(collecting["bytes"], std::to_string(first.size() + second.size() + 2));
    EXPECT_TRUE(std::regex_match(morl({"status"}).out,
                                 std::regex("collecting: project other since [0-9T:-]+Z, 2 "
                                            "chunks \\(" +
                                            collecting["bytes"] + " bytes\\) received\n")));

    Client end(daemon.socketPath());
    end.send(rawPost(controlDocument(endKind, "other")));
    end.readUntil("create s\n");
    // The run holds the job lock: the status is answered all the same.
    std::map<std::string, std::string> running = entriesOf(status().body);
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["project"], "other");
    EXPECT_TRUE(std::regex_match(running["since"], quotedUtc)) << running["since"];
    EXPECT_EQ(running["action"], "create s (file)");
    EXPECT_EQ(running["done"], "1");
    EXPECT_EQ(running.count("chunks"), 0u);
    shown = morl({"status"});
    EXPECT_TRUE(
        std::regex_match(shown.out, std::regex("running: project other since [0-9T:-]+Z, 1 action "
                                               "done, now create s \\(file\\)\n")))
        << shown.out;
    json::value asJson = json::parse(morl({"status", "--json"}).out);
    EXPECT_EQ(asJson.at("state"), json::value("running"));
    EXPECT_EQ(asJson.at("project"), json::value("other"));
    EXPECT_EQ(asJson.at("action"), json::value("create s (file)"));
    EXPECT_EQ(asJson.at("done"), json::value(1));

    release();
    std::string run = end.readUntil("[morl] Provisioning succeeded for other\n");
    EXPECT_NE(run.find("succeeded"), std::string::npos) << run;
    EXPECT_EQ(status().body, "state: idle\n");
}

// Apply asks before its begin: it neither waits for another job's run without a word nor
// waits longer than it was told.
TEST_F(ClientStatusTest, ApplyExits3AtOnceAndWaitGivesUpOnTime) {
    auto held = startHeldRun();
    const std::regex busy("morl: busy: project other is running since [0-9T:-]+Z \\(see morl "
                          "status; morl abort other clears a job left open\\)\n");

    auto start = std::chrono::steady_clock::now();
    ProcessResult refused = morl({"apply", files / "web"});
    double took = secondsSince(start);
    EXPECT_EQ(refused.status, 3) << refused.err;
    EXPECT_TRUE(std::regex_match(refused.err, busy)) << refused.err;
    EXPECT_LT(took, 20.0) << "waited for the run";

    start = std::chrono::steady_clock::now();
    ProcessResult gaveUp = morl({"apply", "--wait=2", files / "web"});
    took = secondsSince(start);
    EXPECT_EQ(gaveUp.status, 3) << gaveUp.err;
    EXPECT_NE(gaveUp.err.find("waiting up to 2 s for the job of project other to end\n"),
              std::string::npos)
        << gaveUp.err;
    EXPECT_TRUE(std::regex_search(gaveUp.err, busy)) << gaveUp.err;
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 20.0) << "waited for the run";

    // The verdict of class busy, then the summary with its one row.
    std::string out = morl({"apply", "--json", files / "web"}).out;
    std::size_t split = out.find('\n');
    ASSERT_NE(split, std::string::npos) << out;
    json::value event = json::parse(out.substr(0, split));
    EXPECT_EQ(event.at("type"), json::value("verdict"));
    EXPECT_EQ(event.at("class"), json::value("busy"));
    EXPECT_EQ(event.at("message"), json::value("Another provisioning job is active: other"));
    json::value summary = json::parse(out.substr(split + 1));
    EXPECT_EQ(summary.at("type"), json::value("summary"));
    EXPECT_EQ(summary.at("hosts").at(0).at("class"), json::value("busy"));

    EXPECT_EQ(actions(), "create quick\ncreate s\n") << "web ran nothing";
    release();
    held->readUntil("[morl] Provisioning succeeded for other\n");
    ProcessResult after = morl({"apply", files / "web"});
    EXPECT_EQ(after.status, 0) << after.err;
}

// With --wait, apply begins once the run is over, and runs its own job.
TEST_F(ClientStatusTest, ApplyWaitsForTheRunAndThenRuns) {
    auto held = startHeldRun();
    Process waiting(daemon.inside({MORL_BINARY, "apply", "--wait=60", files / "web"}));
    waiting.readErrUntil("for the job of project other to end\n");
    release();
    ProcessResult r = waiting.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "create w\n[morl] Provisioning succeeded for web\n");
    EXPECT_EQ(actions(), "create quick\ncreate s\ncreate w\n");
}

// A run cannot be aborted: abort says so at once, and waits for it only when told to.
TEST_F(ClientStatusTest, AbortDuringARunSaysSoAtOnce) {
    auto held = startHeldRun();
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = morl({"abort", "other"});
    EXPECT_LT(secondsSince(start), 20.0) << "waited for the run";
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("morl: project other is running since "
                                                   "[0-9T:-]+Z: a run cannot be aborted, it "
                                                   "ends on its own \\(see morl status\\)\n")))
        << r.err;

    Process waiting(daemon.inside({MORL_BINARY, "abort", "--wait=60", "other"}));
    waiting.readErrUntil("waiting up to 60 s for the run of project other to end\n");
    release();
    held->readUntil("[morl] Provisioning succeeded for other\n");
    ProcessResult waited = waiting.wait();
    // The run closed the job: nothing is left to abort.
    EXPECT_EQ(waited.status, 1) << waited.err;
    EXPECT_NE(waited.err.find("No active provisioning jobs"), std::string::npos) << waited.err;
    EXPECT_TRUE(fileExists(daemon.statePath("other"))) << "the run completed and saved";
}

TEST_F(ClientStatusTest, StatusWithoutADaemonExits4) {
    ProcessResult r = morl({"status", "--socket", daemon.dir() + "/nothing.sock"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("cannot reach the daemon"), std::string::npos) << r.err;
}

} // namespace
} // namespace morl::testing
