// Abandoning a job: the abort document of the daemon, and the client that abandons its own job
// when it is interrupted or cannot send the rest, and clears a stuck job by hand.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_harness.h"
#include "support/process.h"
#include "support/relay.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

const std::string beginKind = "morl.internal/begin";
const std::string endKind = "morl.internal/end";
const std::string abortKind = "morl.internal/abort";

// Records every action it runs; s prints a line and waits for the file "release".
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

class AbortTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.addScript("file", script(daemon.dir()));
        daemon.start();
    }

    std::string post(const std::string& body) {
        return daemon.curl("--data-binary " + shellQuote(body) + " http://morl/").out;
    }
    std::string actions() {
        std::string path = daemon.dir() + "/actions";
        return fileExists(path) ? readFile(path) : "";
    }
    bool jobOpen() { return post("kind: file\nid: probe\n") == "Data accepted\n"; }

    std::vector<std::string> morl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {MORL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return daemon.inside(argv);
    }

    // A project of three files; the second holds the id "held", where a relay can stop it.
    std::string threeFiles() {
        files.write("web/1.yaml", "kind: file\nid: first\n");
        files.write("web/2.yaml", "kind: file\nid: held\n");
        files.write("web/3.yaml", "kind: file\nid: third\n");
        return files / "web";
    }

    Daemon daemon;
    TempDir files;
};

TEST_F(AbortTest, TheThreeReplies) {
    struct Step {
        std::string body;
        std::string reply;
    };
    const Step steps[] = {
        {controlDocument(abortKind, "web"), "No active provisioning jobs\n"},
        {controlDocument(beginKind, "web"), "Provisioning started for web\n"},
        {controlDocument(abortKind, "other"), "Another provisioning job is active: web\n"},
        {controlDocument(abortKind, "web"), "Provisioning aborted for web\n"},
        {controlDocument(abortKind, "web"), "No active provisioning jobs\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.body);
        CommandResult r = daemon.curl("-w '%{http_code}' --data-binary " + shellQuote(step.body) +
                                      " http://morl/");
        std::string code =
            step.reply.starts_with("Another") || step.reply.starts_with("No") ? "409" : "200";
        EXPECT_EQ(r.out, step.reply + code);
    }
    EXPECT_NE(daemon.log().find(" Provisioning aborted for web\n"), std::string::npos)
        << daemon.log();
}

TEST_F(AbortTest, AbortedJobRunsNothingAndTheNextJobStartsAtOnce) {
    post(controlDocument(beginKind, "web"));
    post("kind: file\nid: a\n");
    EXPECT_NE(post(controlDocument(endKind, "web")).find("succeeded"), std::string::npos);
    std::string state = readFile(daemon.statePath("web"));
    std::string ran = actions();

    post(controlDocument(beginKind, "web"));
    post("kind: file\nid: a\nchanged: true\n");
    post("---\nkind: file\nid: b\n");
    EXPECT_EQ(post(controlDocument(abortKind, "web")), "Provisioning aborted for web\n");
    // Not even an end without an id runs what the abandoned job had collected.
    EXPECT_EQ(post("kind: " + endKind + "\n"), "[morl] Provisioning succeeded for \n");
    EXPECT_EQ(readFile(daemon.statePath("web")), state);
    EXPECT_EQ(actions(), ran) << "no script ran";

    EXPECT_EQ(post(controlDocument(beginKind, "next")), "Provisioning started for next\n");
}

TEST_F(AbortTest, AbortAfterTheEndFindsNoJob) {
    post(controlDocument(beginKind, "web"));
    post(controlDocument(endKind, "web"));
    EXPECT_EQ(post(controlDocument(abortKind, "web")), "No active provisioning jobs\n");
}

TEST_F(AbortTest, AbortDuringARunWaitsForItThenFindsNoJob) {
    Client client(daemon.socketPath());
    client.request("POST", "/", controlDocument(beginKind, "p"));
    client.request("POST", "/", "kind: file\nid: s\n");
    Client end(daemon.socketPath());
    end.send(rawPost(controlDocument(endKind, "p")));
    end.readUntil("create s\n");
    // The run holds the lock. Once the daemon has read the abort it waits for the lock, and
    // when it gets it the job is over.
    Client abort(daemon.socketPath());
    abort.send(rawPost(controlDocument(abortKind, "p")));
    abort.waitUntilRead();
    std::ofstream(daemon.dir() + "/release") << "go\n";
    std::string run = end.readUntil("[morl] Provisioning succeeded for p\n");
    EXPECT_NE(run.find("succeeded"), std::string::npos) << run;
    std::string reply = abort.readUntil("No active provisioning jobs\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 409 Conflict\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nNo active provisioning jobs\n")) << reply;
    EXPECT_TRUE(fileExists(daemon.statePath("p"))) << "the run completed and saved";
}

// The client is stopped by the relay in the middle of its job (its second data chunk has been
// sent, and not yet answered), then signalled: it abandons the job once that chunk's reply is
// in, leaving no job open and nothing applied. The chunk is let through right after the signal:
// a client built with ThreadSanitizer runs its handler only once its blocking read returns.
TEST_F(AbortTest, ApplyInterruptedBetweenChunksAbandonsItsJob) {
    std::string project = threeFiles();
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Relay relay(daemon.dir() + "/relay.sock", daemon.socketPath());
        relay.holdAt("id: held");
        Process apply(morl({"apply", "--socket", relay.path(), project}));
        ASSERT_TRUE(relay.waitHeld()) << apply.wait().err;
        apply.signal(signal);
        relay.release();
        ProcessResult r = apply.wait();
        EXPECT_EQ(r.status, 128 + signal) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("abandoning the job for web"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("morl: the job for web was abandoned; nothing was applied\n"),
                  std::string::npos)
            << r.err;
        ASSERT_FALSE(jobOpen());
        EXPECT_FALSE(fileExists(daemon.statePath("web")));
        EXPECT_EQ(actions(), "");
    }
    ProcessResult next = runProcess(morl({"apply", project}));
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(actions(), "create first\ncreate held\ncreate third\n");
}

TEST_F(AbortTest, ApplyThatCannotSendTheRestAbandonsItsJob) {
    std::string project = threeFiles();
    Relay relay(daemon.dir() + "/relay.sock", daemon.socketPath());
    relay.holdAt("id: held");
    Process apply(morl({"apply", "--socket", relay.path(), project}));
    ASSERT_TRUE(relay.waitHeld()) << apply.wait().err;
    relay.drop();
    ProcessResult r = apply.wait();
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("/web/2.yaml"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the job for web was abandoned; nothing was applied"), std::string::npos)
        << r.err;
    EXPECT_FALSE(jobOpen());
    EXPECT_EQ(actions(), "");
}

// Once the end is sent the run is the daemon's: an interrupted client leaves it running.
TEST_F(AbortTest, InterruptDuringTheRunNeverAbortsIt) {
    files.write("web/a.yaml", "kind: file\nid: s\n---\nkind: file\nid: after\n");
    Process apply(morl({"apply", files / "web"}));
    apply.readOutUntil("create s\n");
    apply.signal(SIGINT);
    // The run goes on without the client, so it is released at once: a client built with
    // ThreadSanitizer runs its handler of a signal that arrives during a blocking read only
    // once the read returns, that is once the run prints its next line.
    std::ofstream(daemon.dir() + "/release") << "go\n";
    ProcessResult r = apply.wait();
    EXPECT_EQ(r.status, 130);
    EXPECT_NE(r.err.find("the daemon completes the run for web on its own"), std::string::npos)
        << r.err;
    // The next begin waits for the run; its state is saved whole.
    EXPECT_EQ(post(controlDocument(beginKind, "next")), "Provisioning started for next\n");
    EXPECT_EQ(actions(), "create s\ncreate after\n");
    std::string state = readFile(daemon.statePath("web"));
    EXPECT_NE(state.find("id: after"), std::string::npos) << state;
}

TEST_F(AbortTest, AbortCommandClearsAJobOpenedByCurl) {
    post(controlDocument(beginKind, "web"));
    post("kind: file\nid: a\n");
    ProcessResult r = runProcess(morl({"abort", "web"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Provisioning aborted for web\n");
    EXPECT_FALSE(jobOpen());

    ProcessResult none = runProcess(morl({"abort", "web"}));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "morl: No active provisioning jobs\n");

    post(controlDocument(beginKind, "other"));
    ProcessResult other = runProcess(morl({"abort", "web"}));
    EXPECT_EQ(other.status, 3);
    EXPECT_NE(other.err.find("Another provisioning job is active: other"), std::string::npos)
        << other.err;
    EXPECT_TRUE(jobOpen());

    ProcessResult away = runProcess(morl({"abort", "--socket", daemon.dir() + "/no.sock", "web"}));
    EXPECT_EQ(away.status, 4);
}

} // namespace
} // namespace morl::testing
