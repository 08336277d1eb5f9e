#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "support/daemon_harness.h"
#include "support/process.h"

namespace morl::testing {
namespace {

const std::string beginKind = "morl.internal/begin";
const std::string endKind = "morl.internal/end";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A raw HTTP/1.1 POST that asks for the connection to be closed after the reply.
std::string rawPost(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: morl\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Prints each action with its id, and records it; "compare" fails for ids listed in drift.
const char* fileScript = R"(#!/bin/sh
echo "$1 $2"
if [ "$1" = compare ] && [ -e "$MORL_PWD/drift-$2" ]; then exit 1; fi
exit 0
)";

// Prints a line, waits until the test creates the file "release" (giving up after a long
// while, which the tests then see as a failure), and prints a second line.
std::string slowScript(const std::string& dir) {
    return "#!/bin/sh\necho \"started $2\"\ni=0\n"
           "while [ ! -e " +
           dir +
           "/release ]; do\n"
           "    i=$((i+1)); if [ $i -gt 1200 ]; then echo 'gave up waiting'; exit 1; fi\n"
           "    /bin/sleep 0.05\ndone\necho \"released $2\"\n";
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.addScript("file", fileScript);
        daemon.addScript("slow", slowScript(daemon.dir()));
    }

    std::string begin(const std::string& id) {
        return controlDocument(beginKind, id) + "annotations:\n    pwd: " + daemon.dir() + "\n";
    }
    void release() { std::ofstream(daemon.dir() + "/release") << "go\n"; }

    // Opens job p with one data chunk and sends its end on a connection of its own. Returns
    // that connection once the slow script of entity s has printed its first line: the run
    // then holds the job lock until release().
    std::unique_ptr<Client> startHeldRun(const std::string& data) {
        Client client(daemon.socketPath());
        client.request("POST", "/", begin("p"));
        client.request("POST", "/", data);
        auto end = std::make_unique<Client>(daemon.socketPath());
        end->send(rawPost(controlDocument(endKind, "p")));
        end->readUntil("started s\n");
        return end;
    }

    Daemon daemon;
};

TEST_F(DaemonTest, WholeJobStreamsScriptOutputAndVerdictOnOneConnection) {
    daemon.start();
    Client client(daemon.socketPath());
    HttpReply started = client.request("POST", "/", begin("web"));
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, "Provisioning started for web\n");
    EXPECT_EQ(started.headers["content-type"], "text/plain; charset=utf-8");

    EXPECT_EQ(client.request("POST", "/", "kind: file\nid: a\nsize: 1\n").body, "Data accepted\n");
    EXPECT_EQ(client.request("POST", "/", "---\nkind: file\nid: b\n").body, "Data accepted\n");

    HttpReply end = client.request("POST", "/", controlDocument(endKind, "web"));
    EXPECT_EQ(end.status, 200);
    EXPECT_EQ(end.headers["content-type"], "text/plain");
    EXPECT_EQ(end.headers["transfer-encoding"], "chunked");
    EXPECT_EQ(end.body, "create a\ncreate b\n[morl] Provisioning succeeded for web\n");

    std::string state = readFile(daemon.statePath("web"));
    EXPECT_NE(state.find("id: a"), std::string::npos) << state;
    EXPECT_NE(state.find("id: b"), std::string::npos) << state;
}

TEST_F(DaemonTest, SecondJobDeletesCreatesUpdatesAndKeeps) {
    daemon.start();
    Client client(daemon.socketPath());
    auto job = [&](const std::string& documents) {
        client.request("POST", "/", begin("site"));
        EXPECT_EQ(client.request("POST", "/", documents).body, "Data accepted\n");
        return client.request("POST", "/", controlDocument(endKind, "site")).body;
    };
    EXPECT_EQ(job("kind: file\nid: gone\n---\nkind: file\nid: changed\nv: 1\n"
                  "---\nkind: file\nid: kept\n"),
              "create gone\ncreate changed\ncreate kept\n"
              "[morl] Provisioning succeeded for site\n");
    EXPECT_EQ(job("kind: file\nid: changed\nv: 2\n---\nkind: file\nid: kept\n"
                  "---\nkind: file\nid: new\n"),
              "delete gone\nupdate changed\ncompare kept\nEntity unchanged: kept\n"
              "create new\n[morl] Provisioning succeeded for site\n");
    // Drift found by the compare leads to an update.
    std::ofstream(daemon.dir() + "/drift-kept") << "";
    EXPECT_EQ(job("kind: file\nid: kept\n"),
              "delete new\ndelete changed\ncompare kept\n"
              "Entity changed on the target system, running update for kept\nupdate kept\n"
              "[morl] Provisioning succeeded for site\n");
}

struct Step {
    const char* what;
    std::string body;
    int status;
    std::string reply;
};

TEST_F(DaemonTest, EveryRowOfTheJobStateTable) {
    daemon.start();
    const std::string noJob = "No active provisioning jobs, sending data impossible\n";
    const Step steps[] = {
        {"idle: begin without id", "kind: " + beginKind + "\n", 409,
         "Another provisioning job is active: \n"},
        {"idle: data chunk", "kind: file\nid: a\n", 409, noJob},
        {"idle: end with id", controlDocument(endKind, "X"), 409,
         "Another provisioning job is active: \n"},
        {"idle: end without id runs over the empty buffer", "kind: " + endKind + "\n", 200,
         "[morl] Provisioning succeeded for \n"},
        {"idle: begin X", begin("X"), 200, "Provisioning started for X\n"},
        {"collecting: begin X again", begin("X"), 409, "Another provisioning job is active: X\n"},
        {"collecting: begin Y", begin("Y"), 409, "Another provisioning job is active: X\n"},
        {"collecting: data chunk", "kind: file\nid: a\n", 200, "Data accepted\n"},
        {"collecting: end Y", controlDocument(endKind, "Y"), 409,
         "Another provisioning job is active: X\n"},
        {"collecting: end X", controlDocument(endKind, "X"), 200,
         "create a\n[morl] Provisioning succeeded for X\n"},
        {"idle again: data chunk", "kind: file\nid: b\n", 409, noJob},
        // The kept buffer of X runs again against X's state: a is now unchanged.
        {"idle: end without id", "kind: " + endKind + "\n", 200,
         "compare a\nEntity unchanged: a\n[morl] Provisioning succeeded for \n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Client client(daemon.socketPath());
        HttpReply reply = client.request("POST", "/", step.body);
        EXPECT_EQ(reply.status, step.status);
        EXPECT_EQ(reply.body, step.reply);
    }
}

struct CurlCase {
    const char* args;
    const char* status; // the status line
    const char* location;
    const char* body;
};

TEST_F(DaemonTest, IntakeAndRoutingRepliesAsCurlSeesThem) {
    daemon.start();
    const char* wrongMethod = "This endpoint processes POST requests only";
    const CurlCase cases[] = {
        {"-X GET http://morl/", "HTTP/1.1 503 Service Unavailable", "", wrongMethod},
        {"-X PUT --data-binary 'kind: a' http://morl/", "HTTP/1.1 503 Service Unavailable", "",
         wrongMethod},
        {"-X DELETE http://morl/", "HTTP/1.1 503 Service Unavailable", "", wrongMethod},
        {"-X post --data-binary 'kind: a' http://morl/", "HTTP/1.1 503 Service Unavailable", "",
         wrongMethod},
        {"-I http://morl/", "HTTP/1.1 503 Service Unavailable", "", ""},
        {"--data-binary '' http://morl/", "HTTP/1.1 503 Service Unavailable", "",
         "Failed to decode incoming YAML\n"},
        {"--data-binary '# only a comment' http://morl/", "HTTP/1.1 503 Service Unavailable", "",
         "Failed to decode incoming YAML\n"},
        {"--data-binary '[a, b]' http://morl/", "HTTP/1.1 503 Service Unavailable", "",
         "Failed to decode incoming YAML\n"},
        {"--data-binary 'kind: a' http://morl/x", "HTTP/1.1 404 Not Found", "",
         "404 page not found\n"},
        {"--path-as-is --data-binary 'kind: a' http://morl//", "HTTP/1.1 301 Moved Permanently",
         "/", ""},
        {"--path-as-is --data-binary 'kind: a' http://morl/./", "HTTP/1.1 301 Moved Permanently",
         "/", ""},
        {"--path-as-is http://morl/a/../b//?q=1", "HTTP/1.1 301 Moved Permanently", "/b/?q=1", ""},
        {"--data-binary 'kind: a' 'http://morl/?job=1'", "HTTP/1.1 409 Conflict", "",
         "No active provisioning jobs, sending data impossible\n"},
    };
    for (const CurlCase& c : cases) {
        SCOPED_TRACE(c.args);
        CommandResult result = daemon.curl(std::string("-i ") + c.args);
        ASSERT_EQ(result.status, 0) << result.out;
        std::size_t split = result.out.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << result.out;
        std::string head = result.out.substr(0, split + 2);
        EXPECT_TRUE(head.starts_with(std::string(c.status) + "\r\n")) << head;
        std::smatch location;
        std::string where;
        if (std::regex_search(head, location, std::regex("\r\nLocation: ([^\r]*)\r\n")))
            where = location[1];
        EXPECT_EQ(where, c.location);
        EXPECT_EQ(result.out.substr(split + 4), c.body);
    }
}

TEST_F(DaemonTest, LargeChunkFromCurlGetsTheInterimReplyAndIsAccepted) {
    daemon.start();
    EXPECT_EQ(daemon.curl("--data-binary " + shellQuote(begin("big")) + " http://morl/").out,
              "Provisioning started for big\n");
    std::string chunk = "kind: file\nid: large\nblob: " + std::string(100 * 1024, 'x') + "\n";
    std::ofstream(daemon.dir() + "/chunk.yaml") << chunk;
    // This curl asks for the interim reply only for larger bodies; older ones do from 1 KiB.
    // Asking explicitly shows that the daemon answers it before reading the body.
    CommandResult sent = daemon.curl(
        "-v -H 'Expect: 100-continue' -o " + shellQuote(daemon.dir() + "/reply") +
        " --data-binary @" + shellQuote(daemon.dir() + "/chunk.yaml") + " http://morl/ 2>&1");
    EXPECT_EQ(sent.status, 0);
    EXPECT_NE(sent.out.find("Expect: 100-continue"), std::string::npos) << sent.out;
    EXPECT_NE(sent.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << sent.out;
    EXPECT_EQ(readFile(daemon.dir() + "/reply"), "Data accepted\n");
    EXPECT_EQ(
        daemon
            .curl("--data-binary " + shellQuote(controlDocument(endKind, "big")) + " http://morl/")
            .out,
        "create large\n[morl] Provisioning succeeded for big\n");
    EXPECT_NE(readFile(daemon.statePath("big")).find(std::string(100 * 1024, 'x')),
              std::string::npos);
}

TEST_F(DaemonTest, ScriptOutputReachesTheClientLineByLine) {
    daemon.start();
    std::unique_ptr<Client> end = startHeldRun("kind: slow\nid: s\n");
    // The script prints its second line only after the test has seen the first.
    std::string sofar = end->readUntil("started s\n");
    EXPECT_NE(sofar.find("started s\n"), std::string::npos) << sofar;
    EXPECT_EQ(sofar.find("released"), std::string::npos);
    release();
    std::string reply = end->readToEnd();
    EXPECT_EQ(reply.find("gave up"), std::string::npos) << reply;
    EXPECT_NE(reply.find("released s\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("[morl] Provisioning succeeded for p\n"), std::string::npos) << reply;
}

TEST_F(DaemonTest, IntakeAnswersDuringARunAndAWaitingChunkSeesTheEndedJob) {
    daemon.start();
    std::unique_ptr<Client> end = startHeldRun("kind: slow\nid: s\n");

    // Refused at the intake: answered while the run still waits for the test.
    CommandResult refused = daemon.curl("-X GET http://morl/");
    EXPECT_EQ(refused.out, "This endpoint processes POST requests only");
    CommandResult undecodable = daemon.curl("--data-binary '- x' http://morl/");
    EXPECT_EQ(undecodable.out, "Failed to decode incoming YAML\n");

    // A data chunk waits for the lock; by the time it gets it the job has ended.
    Client chunk(daemon.socketPath());
    chunk.send(rawPost("kind: file\nid: late\n"));
    release();
    std::string runReply = end->readToEnd();
    EXPECT_EQ(runReply.find("gave up"), std::string::npos) << runReply;
    EXPECT_TRUE(runReply.ends_with("[morl] Provisioning succeeded for p\n\r\n0\r\n\r\n"))
        << runReply;
    std::string chunkReply = chunk.readToEnd();
    EXPECT_TRUE(chunkReply.starts_with("HTTP/1.1 409 Conflict\r\n")) << chunkReply;
    EXPECT_TRUE(chunkReply.ends_with("No active provisioning jobs, sending data impossible\n"))
        << chunkReply;
}

TEST_F(DaemonTest, ClientLeavingMidRunDoesNotStopTheRun) {
    daemon.start();
    startHeldRun("kind: slow\nid: s\n---\nkind: file\nid: after\n")->close();
    release();
    Client client(daemon.socketPath());
    // The next begin waits for the run; being accepted shows that the job was closed.
    HttpReply next = client.request("POST", "/", begin("q"));
    EXPECT_EQ(next.body, "Provisioning started for q\n");
    std::string state = readFile(daemon.statePath("p"));
    EXPECT_NE(state.find("id: s"), std::string::npos) << state;
    EXPECT_NE(state.find("id: after"), std::string::npos) << state;
}

TEST_F(DaemonTest, StaleSocketFileIsRemovedAtStart) {
    int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, daemon.socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_TRUE(std::filesystem::is_socket(daemon.socketPath()));

    daemon.start(); // waits until the socket accepts connections
    EXPECT_EQ(daemon.curl("-X GET http://morl/").out, "This endpoint processes POST requests only");
}

TEST_F(DaemonTest, PlainFileAtTheSocketPathIsRemovedAtStart) {
    std::ofstream(daemon.socketPath()) << "left by someone\n";
    daemon.start();
    EXPECT_TRUE(std::filesystem::is_socket(daemon.socketPath()));
    EXPECT_EQ(daemon.curl("-X GET http://morl/").out, "This endpoint processes POST requests only");
}

// A second morld, whatever its arguments, leaves the serving daemon's socket alone.
TEST_F(DaemonTest, SecondDaemonNeverTakesTheSocketOfAServingOne) {
    daemon.start();
    struct Case {
        std::string args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string usage = "usage: morld [--help | --version]\n";
    const Case cases[] = {
        {"", 2, "", "morld: another daemon is serving /var/run/morl.sock\n"},
        {"--version", 0, "morld ", ""},
        {"--help", 0, usage, ""},
        {"--bogus", 2, "", usage},
        {"--version extra", 2, "", usage},
        {"serve", 2, "", usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        CommandResult r = daemon.inNamespace(std::string(MORLD_BINARY) + " " + c.args + " 2>" +
                                             daemon.dir() + "/second.err; echo \"=$?\"");
        std::string err = readFile(daemon.dir() + "/second.err");
        EXPECT_TRUE(r.out.ends_with("=" + std::to_string(c.status) + "\n")) << r.out;
        EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
        if (c.args == "--version") {
            EXPECT_TRUE(std::regex_match(r.out, std::regex("morld [0-9]+\\.[0-9]+\\.[0-9]+\n=0\n")))
                << r.out;
        }
        if (c.args == "--help") {
            EXPECT_NE(r.out.find("morld(8)"), std::string::npos) << r.out;
        }
        EXPECT_TRUE(err.starts_with(c.err)) << err;
        EXPECT_EQ(err.empty(), c.err.empty()) << err;
        // The first daemon still holds the path and answers on it.
        Client client(daemon.socketPath());
        EXPECT_EQ(client.request("POST", "/", begin("still")).body,
                  "Provisioning started for still\n");
        EXPECT_EQ(
            client.request("POST", "/", controlDocument("morl.internal/abort", "still")).status,
            200);
    }
}

TEST_F(DaemonTest, MissingSocketDirectoryExitsWithStatus2) {
    daemon.start(Daemon::Start::socketDirMissing);
    EXPECT_EQ(daemon.waitExit(), 2);
    EXPECT_EQ(daemon.log(), "listen unix /var/run/morl.sock: bind: no such file or directory\n");
}

// libcrypto is an ordinary dependency: a daemon that could never hash is refused by the
// program loader, before it listens, so no socket is left behind.
TEST_F(DaemonTest, UnloadableCryptoLibraryIsRefusedBeforeListening) {
    daemon.start(Daemon::Start::cryptoUnloadable);
    EXPECT_EQ(daemon.waitExit(), 127);
    std::string log = daemon.log();
    EXPECT_TRUE(std::regex_search(
        log, std::regex("error while loading shared libraries: [^\n]*libcrypto\\.so\\.[0-9]+: "
                        "[^\n]*file too short\n")))
        << log;
    EXPECT_FALSE(std::filesystem::exists(daemon.socketPath()));
}

TEST_F(DaemonTest, LogLinesCarryLocalDateAndTime) {
    daemon.start();
    Client client(daemon.socketPath());
    client.request("POST", "/", begin("p"));
    client.request("POST", "/", "kind: file\nid: a\n");
    client.request("POST", "/", controlDocument(endKind, "p"));
    std::string log = daemon.log();
    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    EXPECT_TRUE(std::regex_search(log, std::regex("^" + stamp + "Reconciliation loop started\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\n" + stamp + "Reconciliation loop ended\n")))
        << log;
    // The date is today's, in local time.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char today[16];
    std::strftime(today, sizeof today, "%Y/%m/%d ", &local);
    EXPECT_TRUE(log.starts_with(today)) << log;
}

// Deletes run from the last stored document to the first: a directory made before its files
// is deleted after them, so a project that goes away leaves nothing behind.
TEST_F(DaemonTest, DirectoryAndItsFilesDeletedInOneJobLeaveNothing) {
    // A path below the job's pwd per id; a directory that is not empty is kept, as a careful
    // kind does, and said so.
    daemon.addScript("node", R"(#!/bin/sh
p="$MORL_PWD/$2"
case "$1" in
create) case "$2" in */*) : > "$p" ;; *) mkdir "$p" ;; esac ;;
delete) if [ -d "$p" ]; then rmdir "$p" 2>/dev/null || echo "$2: kept: not empty"
        else rm "$p"; fi ;;
esac
echo "$1 $2"
)");
    daemon.start();
    std::string site = daemon.dir() + "/site";
    std::filesystem::create_directory(site);
    auto job = [&](const std::string& documents) {
        Client client(daemon.socketPath());
        client.request("POST", "/",
                       controlDocument(beginKind, "site") + "annotations:\n    pwd: " + site +
                           "\n");
        if (!documents.empty())
            client.request("POST", "/", documents);
        return client.request("POST", "/", controlDocument(endKind, "site")).body;
    };
    EXPECT_EQ(job("kind: node\nid: d\n---\nkind: node\nid: d/f1\n---\nkind: node\nid: d/f2\n"
                  "---\nkind: node\nid: e\n"),
              "create d\ncreate d/f1\ncreate d/f2\ncreate e\n"
              "[morl] Provisioning succeeded for site\n");
    ASSERT_TRUE(std::filesystem::exists(site + "/d/f2"));

    EXPECT_EQ(job(""), "delete e\ndelete d/f2\ndelete d/f1\ndelete d\n"
                       "[morl] Provisioning succeeded for site\n");
    EXPECT_TRUE(std::filesystem::is_empty(site)) << "left behind in " << site;
}

// The log tells the size of a job's data, never its documents.
TEST_F(DaemonTest, NoDocumentByteReachesTheLog) {
    daemon.start();
    const std::string secret = "Zq8-secret-key-material-7Wx";
    const std::string chunk = "kind: file\nid: a\nkey: " + secret +
                              "\ncontent: |\n    line one\n"
                              "    " +
                              secret + "\n";
    Client client(daemon.socketPath());
    client.request("POST", "/", begin("web"));
    client.request("POST", "/", chunk);
    ASSERT_EQ(client.request("POST", "/", controlDocument(endKind, "web")).body,
              "create a\n[morl] Provisioning succeeded for web\n");

    std::string log = daemon.log();
    // The buffer holds the chunk and the line feed the job adds after it.
    EXPECT_NE(log.find(" Processing following data chunk: " + std::to_string(chunk.size() + 1) +
                       " bytes (contents are not logged)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find("line one"), std::string::npos) << log;
}

// Under the usual umask the directories the daemon makes are root's alone, and so is every
// state file, also where an earlier save left a temporary file of another mode.
TEST_F(DaemonTest, StateIsRootsAloneUnderUmask022) {
    mode_t previous = ::umask(022);
    daemon.start();
    ::umask(previous);
    auto modeOf = [](const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return mode_t(-1);
        return info.st_mode & 07777;
    };
    auto job = [&](const std::string& project) {
        Client client(daemon.socketPath());
        client.request("POST", "/", begin(project));
        client.request("POST", "/", "kind: file\nid: a\n");
        return client.request("POST", "/", controlDocument(endKind, project)).body;
    };
    ASSERT_EQ(job("web"), "create a\n[morl] Provisioning succeeded for web\n");
    std::string stateDir = daemon.dir() + "/var-lib-morl/state";
    std::string machineDir = stateDir + "/" + std::string(Daemon::machineID);
    EXPECT_EQ(modeOf(stateDir), 0700u);
    EXPECT_EQ(modeOf(machineDir), 0700u);
    EXPECT_EQ(modeOf(daemon.statePath("web")), 0600u);

    // A temporary file left with 0644 (by an earlier daemon) is written again and renamed
    // into place: the state file is that file, 0600 all the same.
    std::string leftover = daemon.statePath("web") + ".tmp";
    std::ofstream(leftover) << "old\n";
    ASSERT_EQ(::chmod(leftover.c_str(), 0644), 0);
    ASSERT_EQ(job("web"),
              "compare a\nEntity unchanged: a\n[morl] Provisioning succeeded for web\n");
    EXPECT_EQ(modeOf(daemon.statePath("web")), 0600u);
    EXPECT_FALSE(std::filesystem::exists(leftover));
}

// The verdict of every run goes to the log as well as to the client.
TEST_F(DaemonTest, VerdictIsLogged) {
    daemon.addScript("failing", "#!/bin/sh\nexit 3\n");
    daemon.start();
    struct Case {
        std::string project;
        std::string data;
        std::string verdict;
    };
    const Case cases[] = {
        {"good", "kind: file\nid: a\n", "[morl] Provisioning succeeded for good\n"},
        {"bad", "kind: failing\nid: b\n", "[morl] Provisioning failed: exit status 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project);
        Client client(daemon.socketPath());
        client.request("POST", "/", begin(c.project));
        client.request("POST", "/", c.data);
        std::string body = client.request("POST", "/", controlDocument(endKind, c.project)).body;
        EXPECT_TRUE(body.ends_with(c.verdict)) << body;
        std::string log = daemon.log();
        EXPECT_NE(log.find(" " + c.verdict), std::string::npos) << log;
    }
}

// Whoever posts a job runs entity scripts as root. Under the file-creation mask 000 the socket
// is root's alone all the same; and where someone opened it to others, another user's request
// is answered 403 unread, whatever it holds, and the job stays as it was.
TEST_F(DaemonTest, OnlyRootReachesTheDaemonEvenUnderUmask000) {
    daemon.start(Daemon::Start::umaskZero);
    std::string umask = readFile("/proc/" + std::to_string(daemon.pid()) + "/status");
    ASSERT_NE(umask.find("\nUmask:\t0000\n"), std::string::npos) << umask;
    struct stat info {};
    ASSERT_EQ(::stat(daemon.socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    Client root(daemon.socketPath());
    ASSERT_EQ(root.request("POST", "/", begin("p")).body, "Provisioning started for p\n");
    ASSERT_EQ(root.request("POST", "/", "kind: file\nid: a\n").body, "Data accepted\n");
    auto asNobody = [&](const std::string& body) {
        return runProcess(
            daemon.inside({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "curl",
                           "-sS", "-w", "%{http_code}", "--unix-socket", "/var/run/morl.sock",
                           "--data-binary", "@-", "http://morl/"}),
            {}, body);
    };
    ProcessResult denied = asNobody(controlDocument("morl.internal/abort", "p"));
    EXPECT_EQ(denied.out, "000") << "the socket's mode keeps nobody out: " << denied.err;

    // Opened to everyone, as a careless administrator might.
    ASSERT_EQ(::chmod(daemon.socketPath().c_str(), 0666), 0);
    const std::string requests[] = {
        controlDocument("morl.internal/abort", "p"),
        "kind: file\nid: planted\n",
        controlDocument(endKind, "p"),
        controlDocument("morl.internal/status", "status"),
        "kind: file\nid: big\nblob: " + std::string(4 << 20, 'x') + "\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, 40));
        ProcessResult r = asNobody(request);
        EXPECT_EQ(r.out, "Forbidden: only root may use the control socket\n403") << r.err;
    }
    EXPECT_NE(daemon.log().find("Connection of uid 65534 (pid "), std::string::npos)
        << daemon.log();
    HttpReply status = root.request("POST", "/", controlDocument("morl.internal/status", "s"));
    EXPECT_NE(status.body.find("state: collecting\nproject: p\n"), std::string::npos)
        << status.body;
    EXPECT_NE(status.body.find("chunks: 1\n"), std::string::npos) << status.body;
    EXPECT_EQ(root.request("POST", "/", controlDocument(endKind, "p")).body,
              "create a\n[morl] Provisioning succeeded for p\n");
}

// Removing a project's state goes through the job lock: refused while the project's job is
// open, and a removal sent during its run waits for the run and then removes what it saved.
TEST_F(DaemonTest, ForgetIsRefusedWhileTheJobIsOpenAndWaitsForItsRun) {
    daemon.start();
    const std::string forget = controlDocument("morl.internal/forget", "p");
    {
        Client client(daemon.socketPath());
        client.request("POST", "/", begin("p"));
        HttpReply refused = client.request("POST", "/", forget);
        EXPECT_EQ(refused.status, 409);
        EXPECT_EQ(refused.body, "The job of p is open; its state was not removed\n");
        client.request("POST", "/", controlDocument("morl.internal/abort", "p"));
    }
    std::unique_ptr<Client> end = startHeldRun("kind: slow\nid: s\n");
    Client waiting(daemon.socketPath());
    waiting.send(rawPost(forget));
    waiting.waitUntilRead();
    release();
    EXPECT_TRUE(end->readToEnd().ends_with("[morl] Provisioning succeeded for p\n\r\n0\r\n\r\n"));
    std::string reply = waiting.readToEnd();
    EXPECT_TRUE(reply.ends_with("\r\n\r\nRemoved the state of p\n")) << reply;
    EXPECT_FALSE(std::filesystem::exists(daemon.statePath("p")))
        << "the state the run saved is removed after it";
}

// A run that a failure ends keeps the record of what it did: what it created and updated
// before the failure is in its state, and a later job without those documents deletes them,
// each with the document it last applied.
TEST_F(DaemonTest, FailedRunRecordsWhatItDidAndALaterJobUndoesIt) {
    // Prints the action, the id and the document's "v" line.
    daemon.addScript("rec", "#!/bin/sh\nv=\nwhile read -r line; do\n"
                            "    case $line in v:*) v=$line ;; esac\ndone < \"$MORL_DOCUMENT\"\n"
                            "echo \"$1 $2 $v\"\n");
    daemon.addScript("failing", "#!/bin/sh\necho \"cannot $1 $2\"\nexit 3\n");
    daemon.start();
    auto job = [&](const std::string& documents) {
        Client client(daemon.socketPath());
        client.request("POST", "/", begin("site"));
        client.request("POST", "/", documents);
        return client.request("POST", "/", controlDocument(endKind, "site")).body;
    };
    ASSERT_EQ(job("kind: rec\nid: u\nv: 1\n"),
              "create u v: 1\n[morl] Provisioning succeeded for site\n");
    EXPECT_EQ(job("kind: rec\nid: c\nv: 1\n---\nkind: rec\nid: u\nv: 2\n"
                  "---\nkind: failing\nid: f\n---\nkind: rec\nid: later\n"),
              "create c v: 1\nupdate u v: 2\ncannot create f\n"
              "Create of entity f failed; the run stops here\n"
              "[morl] Provisioning failed: exit status 3\n");
    std::string state = readFile(daemon.statePath("site"));
    EXPECT_EQ(state, "kind: rec\nid: c\nannotations:\n    pwd: \"\"\n    triggers: []\n"
                     "    blocks: []\nv: 1\n---\nkind: rec\nid: u\nannotations:\n    pwd: \"\"\n"
                     "    triggers: []\n    blocks: []\nv: 2\n");
    std::string log = daemon.log();
    EXPECT_NE(log.find(" Create of entity f failed; the run stops here\n"), std::string::npos);
    EXPECT_NE(log.find(" Last 1 line of the output of create of f:\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" > cannot create f\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Errors found: exit status 3\n"), std::string::npos) << log;

    EXPECT_EQ(
        job("kind: rec\nid: other\n"),
        "delete u v: 2\ndelete c v: 1\ncreate other \n[morl] Provisioning succeeded for site\n");
}

// A line longer than the limit is passed on cut, with a line that says so, and everything the
// script prints after it still reaches the client.
TEST_F(DaemonTest, OverlongLineIsCutAndTheRestStreams) {
    daemon.addScript("long",
                     "#!/bin/sh\necho before\n"
                     "/usr/bin/head -c 70000 /dev/zero | /usr/bin/tr '\\0' x\n"
                     "echo ' and the end of the long line'\necho after\necho 'last words'\n");
    daemon.start();
    Client client(daemon.socketPath());
    client.request("POST", "/", begin("p"));
    client.request("POST", "/", "kind: long\nid: l\n");
    EXPECT_EQ(client.request("POST", "/", controlDocument(endKind, "p")).body,
              "before\n" + std::string(65535, 'x') +
                  "\n[morl] Line cut at 65535 bytes\nafter\nlast words\n"
                  "[morl] Provisioning succeeded for p\n");
}

// Every script of a job is told when the job's run began, on the clock systemd's monotonic
// timestamps count: the same moment for every action of the run, a later one for a later run.
TEST_F(DaemonTest, ScriptsAreToldWhenTheirRunBegan) {
    daemon.addScript("clock", "#!/bin/sh\necho \"$1 $2 $MORL_JOB_STARTED\"\n");
    daemon.start();
    auto now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000u +
               static_cast<std::uint64_t>(t.tv_nsec) / 1000u;
    };
    std::uint64_t previous = 0;
    for (int round = 0; round < 2; ++round) {
        Client client(daemon.socketPath());
        client.request("POST", "/", begin("p"));
        client.request("POST", "/", "kind: clock\nid: a\n---\nkind: clock\nid: b\n");
        std::uint64_t before = now();
        std::string body = client.request("POST", "/", controlDocument(endKind, "p")).body;
        std::uint64_t after = now();
        std::smatch m;
        ASSERT_TRUE(
            std::regex_match(body, m,
                             std::regex("(create|compare) a ([0-9]+)\n(?:Entity unchanged: a\n)?"
                                        "(create|compare) b ([0-9]+)\n(?:Entity unchanged: b\n)?"
                                        "\\[morl\\] Provisioning succeeded for p\n")))
            << body;
        std::uint64_t started = std::stoull(m[2]);
        EXPECT_EQ(m[2], m[4]) << "one moment for the whole run";
        EXPECT_LE(before, started);
        EXPECT_LE(started, after);
        EXPECT_LT(previous, started);
        previous = started;
    }
}

// Records every action in "record" (with whether it was told when its run began) and prints
// it; a compare exits with the status in the file "compare-<id>" when there is one.
std::string recordingScript(const std::string& dir) {
    return "#!/bin/sh\necho \"$1 $2 ${MORL_JOB_STARTED:+told}\" >> " + dir +
           "/record\necho \"$1 $2\"\nif [ \"$1\" = compare ] && [ -e " + dir +
           "/compare-$2 ]; then read -r code < " + dir + "/compare-$2; exit $code; fi\nexit 0\n";
}

// A check job walks the run over deletes, creates, updates, compares, blocks and triggers and
// changes nothing: only compares run, the state file stays byte for byte, no source is kept,
// and nothing of the check can be applied later.
TEST_F(DaemonTest, CheckJobRunsComparesOnlyAndChangesNothing) {
    daemon.addScript("rec", recordingScript(daemon.dir()));
    daemon.start();
    auto post = [&](const std::string& body) {
        Client client(daemon.socketPath());
        return client.request("POST", "/", body).body;
    };
    const std::string keep = "kind: rec\nid: keep\n";
    const std::string drift = "---\nkind: rec\nid: drift\nannotations: {triggers: [svc]}\n";
    const std::string blk = "---\nkind: rec\nid: blk\nannotations: {blocks: [], triggers: [svc]}\n";
    const std::string svc = "---\nkind: rec\nid: svc\n";
    ASSERT_EQ(post(begin("p")), "Provisioning started for p\n");
    post("kind: rec\nid: gone\nannotations: {triggers: [svc]}\n---\n" + keep + drift +
         "---\nkind: rec\nid: chg\nv: 1\n" + blk + svc);
    ASSERT_TRUE(post(controlDocument(endKind, "p")).ends_with("succeeded for p\n"));
    const std::string state = readFile(daemon.statePath("p"));
    std::filesystem::remove(daemon.dir() + "/record");
    std::ofstream(daemon.dir() + "/compare-drift") << "1\n";

    EXPECT_EQ(post(controlDocument("morl.internal/check", "p") + "source: /srv/p\n"),
              "Check started for p\n");
    EXPECT_EQ(post(keep + drift + "---\nkind: rec\nid: chg\nv: 2\n" + blk + svc +
                   "---\nkind: rec\nid: new\n"),
              "Data accepted\n");
    EXPECT_NE(post(controlDocument("morl.internal/status", "s")).find("project: p\njob: check\n"),
              std::string::npos);
    EXPECT_EQ(post(controlDocument(endKind, "p")),
              "Would delete gone\n"
              "compare keep\nIn sync: keep\n"
              "compare drift\nDrifted: drift\n"
              "Would update chg\n"
              "compare blk\nWould update blk (it declares blocks: updated on every run)\n"
              "compare svc\nIn sync: svc\n"
              "Would create new\n"
              "Would trigger update of svc\nWould trigger update of svc\n"
              "Would trigger update of svc\n"
              "[morl] Check found 4 differences for p\n");
    EXPECT_EQ(readFile(daemon.dir() + "/record"),
              "compare keep told\ncompare drift told\ncompare blk told\ncompare svc told\n");
    EXPECT_TRUE(readFile(daemon.statePath("p")) == state) << "the state file changed";
    EXPECT_FALSE(std::filesystem::exists(daemon.dir() + "/var-lib-morl/state/" +
                                         std::string(Daemon::machineID) + "/p.source"));
    EXPECT_NE(daemon.log().find(" [morl] Check found 4 differences for p\n"), std::string::npos);
    // The job is over, and an end without an id has nothing of the check to apply.
    EXPECT_EQ(post("kind: " + endKind + "\n"), "[morl] Provisioning succeeded for \n");
    EXPECT_EQ(readFile(daemon.dir() + "/record"),
              "compare keep told\ncompare drift told\ncompare blk told\ncompare svc told\n");

    // Nothing differs: the verdict says so.
    std::filesystem::remove(daemon.dir() + "/compare-drift");
    post(controlDocument("morl.internal/check", "p"));
    post("kind: rec\nid: gone\nannotations: {triggers: [svc]}\n---\n" + keep + drift +
         "---\nkind: rec\nid: chg\nv: 1\n" + blk + svc);
    std::string same = post(controlDocument(endKind, "p"));
    EXPECT_TRUE(same.ends_with("[morl] Check found no difference for p\n")) << same;
}

// A compare that cannot tell (its kind is missing, or it exits with another status than 0 or 1)
// fails the check, named in the verdict, which is logged with the compare's last output.
TEST_F(DaemonTest, CheckFailsWhenACompareCannotTell) {
    daemon.addScript("rec", recordingScript(daemon.dir()));
    daemon.addScript("temporary", "#!/bin/sh\nexit 0\n");
    daemon.start();
    auto post = [&](const std::string& body) {
        Client client(daemon.socketPath());
        return client.request("POST", "/", body).body;
    };
    post(begin("p"));
    post("kind: rec\nid: broken\n---\nkind: temporary\nid: orphan\n");
    ASSERT_TRUE(post(controlDocument(endKind, "p")).ends_with("succeeded for p\n"));
    std::filesystem::remove(daemon.dir() + "/etc-morl/entities/temporary");
    std::ofstream(daemon.dir() + "/compare-broken") << "3\n";
    const struct {
        std::string data;
        std::string end;
    } cases[] = {
        {"kind: rec\nid: broken\n---\nkind: temporary\nid: orphan\n",
         "compare broken\n[morl] Check failed: compare of broken could not tell: exit status 3\n"},
        {"kind: temporary\nid: orphan\n",
         "Would delete broken\n[morl] Check failed: compare of orphan could not tell: fork/exec "
         "/etc/morl/entities/temporary: no such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(post(controlDocument("morl.internal/check", "p")), "Check started for p\n");
        post(c.data);
        EXPECT_EQ(post(controlDocument(endKind, "p")), c.end);
        EXPECT_NE(daemon.log().find(" " + c.end.substr(c.end.find("[morl]"))), std::string::npos)
            << daemon.log();
    }
    EXPECT_NE(daemon.log().find(" Last 1 line of the output of compare of broken:\n"),
              std::string::npos);
}

// A check whose begin says "diff: false" tells its compares to show no content differences;
// an apply's begin cannot ask that, and other checks do not.
TEST_F(DaemonTest, CheckWithoutDiffsTellsItsCompares) {
    daemon.addScript("tell", "#!/bin/sh\necho \"$1 no-diff=[$MORL_NO_DIFF]\"\n");
    daemon.start();
    auto post = [&](const std::string& body) {
        Client client(daemon.socketPath());
        return client.request("POST", "/", body).body;
    };
    const struct {
        std::string begin;
        std::string end;
    } cases[] = {
        {"kind: morl.internal/begin\nid: p\ndiff: false\n",
         "create no-diff=[]\n[morl] Provisioning succeeded for p\n"},
        {"kind: morl.internal/check\nid: p\ndiff: false\n",
         "compare no-diff=[1]\nIn sync: t\n[morl] Check found no difference for p\n"},
        {"kind: morl.internal/check\nid: p\n",
         "compare no-diff=[]\nIn sync: t\n[morl] Check found no difference for p\n"},
        {"kind: morl.internal/check\nid: p\ndiff: true\n",
         "compare no-diff=[]\nIn sync: t\n[morl] Check found no difference for p\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.begin);
        post(c.begin);
        post("kind: tell\nid: t\n");
        EXPECT_EQ(post(controlDocument(endKind, "p")), c.end);
    }
}

// A daemon that does not know the check job takes its begin for a data chunk, which with no
// job open it refuses; the check's data and its end are refused too, and no script runs. Shown
// on this daemon with a control kind it does not know, and, when MORL_OLD_MORLD names a build of
// a daemon without the check job, on that daemon with the check job itself.
TEST_F(DaemonTest, ADaemonThatDoesNotKnowTheCheckJobRefusesItAndRunsNothing) {
    daemon.addScript("rec", recordingScript(daemon.dir()));
    std::string begin = controlDocument("morl.internal/check-next", "p");
    if (const char* old = std::getenv("MORL_OLD_MORLD")) {
        daemon.useBinary(old);
        begin = controlDocument("morl.internal/check", "p");
    }
    daemon.start();
    const std::pair<std::string, std::string> steps[] = {
        {begin, "409 No active provisioning jobs, sending data impossible\n"},
        {"kind: rec\nid: a\n", "409 No active provisioning jobs, sending data impossible\n"},
        {controlDocument(endKind, "p"), "409 Another provisioning job is active: \n"},
    };
    for (const auto& [body, reply] : steps) {
        Client client(daemon.socketPath());
        HttpReply r = client.request("POST", "/", body);
        EXPECT_EQ(std::to_string(r.status) + " " + r.body, reply) << body;
    }
    EXPECT_FALSE(std::filesystem::exists(daemon.dir() + "/record")) << "a script ran";
    EXPECT_FALSE(std::filesystem::exists(daemon.statePath("p")));
}

} // namespace
} // namespace morl::testing
