// Faults from the outside: the real morld in a private mount namespace, killed, starved of
// space, given misbehaving scripts and clients that go away.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "documents/document.h"
#include "support/daemon_harness.h"
#include "support/lock_wait.h"

namespace morl::testing {
namespace {

const std::string beginKind = "morl.internal/begin";
const std::string endKind = "morl.internal/end";

std::optional<std::string> readFileIfAny(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A raw HTTP/1.1 POST that asks for the connection to be closed after the reply.
std::string rawPost(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: morl\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the state file holds after a run has saved the documents of data.
std::string savedForm(const std::string& data) {
    std::string sink;
    StreamWriter writer(sink);
    DocumentReader reader(data);
    for (;;) {
        Result<std::optional<Document>> next = reader.read();
        if (!next || !next.value())
            return sink;
        writer.write(*next.value());
    }
}

// A figure of /proc/<pid>/status in bytes ("VmHWM", "VmRSS").
std::size_t statusBytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// One POST on a connection of its own, its reply read to the end but only the last bytes
// kept; returns them and the number of bytes read.
std::pair<std::string, std::size_t> postKeepingTail(const std::string& socketPath,
                                                    const std::string& body) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {"cannot connect", 0};
    }
    std::string request = rawPost(body);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string tail;
    std::size_t total = 0;
    std::vector<char> chunk(1 << 16);
    for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) {
        total += static_cast<std::size_t>(n);
        tail.append(chunk.data(), static_cast<std::size_t>(n));
        if (tail.size() > (1 << 17))
            tail.erase(0, tail.size() - (1 << 16));
    }
    ::close(fd);
    return {tail, total};
}

// A slow script: prints a line, waits until the file /run/release exists (inside the daemon's
// namespace; the test makes it), then prints a second line.
const char* slowScript = "#!/bin/sh\necho \"started $2\"\n"
                         "while [ ! -e /run/release ]; do /bin/sleep 0.02; done\n"
                         "echo \"released $2\"\n";

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.addScript("file", "#!/bin/sh\necho \"$1 $2\"\n");
        daemon.addScript("slow", slowScript);
    }

    std::string begin(const std::string& id) const {
        return controlDocument(beginKind, id) + "annotations:\n    pwd: /run\n";
    }
    std::string end(const std::string& id) const { return controlDocument(endKind, id); }

    // A whole job on one connection; returns the reply to its end.
    std::string job(const std::string& project, const std::string& data) {
        Client client(daemon.socketPath());
        EXPECT_EQ(client.request("POST", "/", begin(project)).body,
                  "Provisioning started for " + project + "\n");
        EXPECT_EQ(client.request("POST", "/", data).body, "Data accepted\n");
        return client.request("POST", "/", end(project)).body;
    }

    void release() { std::ofstream(daemon.dir() + "/run/release") << "go\n"; }

    // A project's state file as the daemon sees it, through its own mount namespace.
    std::optional<std::string> daemonState(const std::string& project) const {
        return readFileIfAny("/proc/" + std::to_string(daemon.pid()) + "/root/var/lib/morl/state/" +
                             std::string(Daemon::machineID) + "/" + project + ".yaml");
    }

    std::string stateFileInNamespace(const std::string& project) const {
        return "/var/lib/morl/state/" + std::string(Daemon::machineID) + "/" + project + ".yaml";
    }

    // Runs a command in the daemon's namespace and fails the test when it fails.
    void inNamespace(const std::string& command) {
        CommandResult result = daemon.inNamespace(command);
        ASSERT_EQ(result.status, 0) << command << "\n" << result.out;
    }

    Daemon daemon;
};

// Documents of kind "file" with a version field and a bulky text, so that a save takes long
// enough to be hit by a kill.
std::string versionedDocuments(int version) {
    std::string text;
    for (int line = 0; line < 1000; ++line)
        text += "    line " + std::to_string(line) + " of version " + std::to_string(version) +
                " " + std::string(40, 'v') + "\n";
    std::string data;
    for (int i = 0; i < 6; ++i)
        data += "---\nkind: file\nid: f" + std::to_string(i) +
                "\nversion: " + std::to_string(version) + "\ntext: |\n" + text;
    return data;
}

unsigned seedFromEnvironment() {
    const char* text = std::getenv("MORL_FAULT_SEED");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20240608u;
}

// Waits until the daemon's log holds text; false when it never comes.
bool waitForLog(const Daemon& daemon, const std::string& text) {
    for (int i = 0; i < 40000; ++i) {
        if (daemon.log().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

// Waits until a file named name is created in the directory watched by inotify descriptor
// fd; false when it never is.
bool waitForCreation(int fd, const std::string& name) {
    alignas(inotify_event) char events[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1)
            return false;
        ssize_t n = ::read(fd, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
            auto* event = reinterpret_cast<inotify_event*>(events + at);
            if (event->len > 0 && name == event->name)
                return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// SIGKILL at random points of many runs, the save included: the state file is always absent,
// the old content or the new content, never a part; and the next start serves at once. The
// kills fall, in turn, anywhere in a run, shortly after its last action started, and at the
// save itself: a random moment after the temporary state file appeared.
TEST_F(FaultTest, SigkillAtRandomPointsNeverLeavesAPartialState) {
    const unsigned seed = seedFromEnvironment();
    SCOPED_TRACE("MORL_FAULT_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    daemon.addScript("file", "#!/bin/sh\nexit 0\n");
    const std::string state = daemon.statePath("p");
    const std::string lastAction = "action on f5 entity";
    daemon.start();

    // One run to its end gives the length of a run and of its tail after the last action
    // started, over which the kills are spread.
    auto started = std::chrono::steady_clock::now();
    Client first(daemon.socketPath());
    first.request("POST", "/", begin("p"));
    first.request("POST", "/", versionedDocuments(0));
    first.send(rawPost(end("p")));
    ASSERT_TRUE(waitForLog(daemon, lastAction));
    auto tailStarted = std::chrono::steady_clock::now();
    EXPECT_NE(first.readToEnd().find("[morl] Provisioning succeeded for p\n"), std::string::npos);
    auto finished = std::chrono::steady_clock::now();
    auto micros = [](auto d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    std::uniform_int_distribution<long> anywhere(0, micros(finished - started) * 3 / 2);
    std::uniform_int_distribution<long> aroundSave(0, micros(finished - tailStarted) * 3 / 2);
    ASSERT_EQ(readFileIfAny(state), savedForm(versionedDocuments(0)));
    // The killed runs start from no state, so that the first of them may leave none.
    std::filesystem::remove(state);
    std::optional<std::string> previous;

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(
        ::inotify_add_watch(watch, std::filesystem::path(state).parent_path().c_str(), IN_CREATE),
        0);
    std::uniform_int_distribution<long> intoSave(0, 2000);

    int keptOld = 0, tookNew = 0, cutSaves = 0;
    for (int version = 1; version <= 24; ++version) {
        SCOPED_TRACE("run " + std::to_string(version));
        const std::string data = versionedDocuments(version);
        {
            Client client(daemon.socketPath());
            ASSERT_EQ(client.request("POST", "/", begin("p")).status, 200);
            ASSERT_EQ(client.request("POST", "/", data).status, 200);
            char stale[4096];
            while (::read(watch, stale, sizeof stale) > 0) {
            }
            client.send(rawPost(end("p")));
            long delay = anywhere(random);
            if (version % 3 == 1) {
                ASSERT_TRUE(waitForLog(daemon, lastAction));
                delay = aroundSave(random);
            } else if (version % 3 == 2) {
                ASSERT_TRUE(waitForCreation(watch, "p.yaml.tmp"));
                delay = intoSave(random);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            daemon.kill();
        }
        std::optional<std::string> now = readFileIfAny(state);
        bool isOld = now == previous;
        bool isNew = now == savedForm(data);
        EXPECT_TRUE(isOld || isNew)
            << "partial state file of " << (now ? now->size() : 0) << " bytes";
        keptOld += isOld;
        tookNew += isNew && !isOld;
        cutSaves += std::filesystem::exists(state + ".tmp") && isOld;
        std::filesystem::remove(state + ".tmp");
        previous = now;

        daemon.start();
        Client probe(daemon.socketPath());
        EXPECT_EQ(probe.request("POST", "/", "kind: file\nid: x\n").body,
                  "No active provisioning jobs, sending data impossible\n");
    }
    ::close(watch);
    // Where the kills fell, for the record; random, so not asserted.
    RecordProperty("kept_old", keptOld);
    RecordProperty("took_new", tookNew);
    RecordProperty("killed_while_saving", cutSaves);
    std::cout << "kills: old state kept " << keptOld << ", new state " << tookNew
              << ", killed while the temporary state file stood " << cutSaves << "\n";
}

// A state that cannot be saved fails the job, says why in the verdict and the log, and leaves
// the old state whole; once the cause is gone the next job works.
TEST_F(FaultTest, StateDirectoryFullOrReadOnly) {
    const std::string dir = "/var/lib/morl/state/" + std::string(Daemon::machineID);
    struct Case {
        const char* name;
        std::string setUp; // before the first job
        std::string breakIt;
        std::string fixIt;
        std::string reason;
    };
    const Case cases[] = {
        {"full", "mkdir -p " + dir + " && mount -t tmpfs -o size=16k tmpfs " + dir,
         "/bin/cat /dev/zero > " + dir + "/filler 2>/dev/null; [ -s " + dir + "/filler ]",
         "rm " + dir + "/filler",
         "write " + stateFileInNamespace("p") + ".tmp: no space left on device"},
        {"read-only", "", "mount -o remount,bind,ro /var/lib/morl",
         "mount -o remount,bind,rw /var/lib/morl",
         "open " + stateFileInNamespace("p") + ".tmp: read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.start();
        if (!c.setUp.empty())
            inNamespace(c.setUp);
        const std::string oldData = "kind: file\nid: a\n";
        const std::string newData = "kind: file\nid: a\n---\nkind: file\nid: b\n";
        EXPECT_EQ(job("p", oldData), "create a\n[morl] Provisioning succeeded for p\n");
        ASSERT_EQ(daemonState("p"), savedForm(oldData));

        inNamespace(c.breakIt);
        EXPECT_EQ(job("p", newData),
                  "compare a\nEntity unchanged: a\ncreate b\n[morl] Provisioning failed: " +
                      c.reason + "\n");
        EXPECT_NE(daemon.log().find(" state save error: " + c.reason + "\n"), std::string::npos)
            << daemon.log();
        EXPECT_EQ(daemonState("p"), savedForm(oldData));

        inNamespace(c.fixIt);
        // Working from the old state, the job repeats its create of b, and this time saves.
        EXPECT_EQ(
            job("p", newData),
            "compare a\nEntity unchanged: a\ncreate b\n[morl] Provisioning succeeded for p\n");
        EXPECT_EQ(daemonState("p"), savedForm(newData));
        daemon.kill();
        std::filesystem::remove_all(daemon.dir() + "/var-lib-morl/state");
    }
}

// The temporary folder is full: the action fails with the reason and its script never runs.
TEST_F(FaultTest, FullTemporaryFolderFailsTheActionBeforeAnyScript) {
    daemon.addScript("marker", "#!/bin/sh\necho ran > /run/ran-$2\n");
    daemon.start();
    // The folder the daemon writes temporary documents to: TMPDIR as it was given, or /tmp.
    std::string tmp = "/tmp";
    std::ifstream environ("/proc/" + std::to_string(daemon.pid()) + "/environ");
    for (std::string entry; std::getline(environ, entry, '\0');)
        if (entry.rfind("TMPDIR=", 0) == 0 && entry.size() > 7)
            tmp = entry.substr(7);
    inNamespace("mount -t tmpfs -o size=4k tmpfs " + tmp + " && /bin/cat /dev/zero > " + tmp +
                "/filler 2>/dev/null; [ -s " + tmp + "/filler ]");

    std::string reply = job("p", "kind: marker\nid: m\n");
    EXPECT_TRUE(std::regex_match(reply, std::regex("Create of entity m failed; the run stops here\n"
                                                   "\\[morl\\] Provisioning failed: write " +
                                                   tmp + "/morl[0-9]+: no space left on device\n")))
        << reply;
    EXPECT_FALSE(readFileIfAny(daemon.dir() + "/run/ran-m")) << "the script ran";
    EXPECT_EQ(daemon.inNamespace("ls -A " + tmp).out, "filler\n") << "a temporary document left";
    EXPECT_FALSE(daemonState("p")) << "a failed run saved its state";
}

// A script killed by a signal fails its action, with the signal in the verdict, after all of
// the output it printed.
TEST_F(FaultTest, ScriptKilledBySignal) {
    daemon.addScript("die", "#!/bin/sh\necho \"before $2\"\nkill -$2 $$\necho never\n");
    daemon.start();
    const std::pair<const char*, const char*> cases[] = {{"KILL", "killed"},
                                                         {"TERM", "terminated"}};
    for (const auto& [signal, description] : cases) {
        SCOPED_TRACE(signal);
        EXPECT_EQ(job("p", "kind: die\nid: " + std::string(signal) + "\n"),
                  "before " + std::string(signal) + "\nCreate of entity " + signal +
                      " failed; the run stops here\n[morl] Provisioning failed: signal: " +
                      description + "\n");
    }
}

// A script's background child that keeps the output open keeps the action going: its late
// output reaches the client before the verdict, and the outcome is the script's own exit.
TEST_F(FaultTest, BackgroundChildKeepsTheOutputOpen) {
    daemon.addScript("bg", "#!/bin/sh\necho \"main $2\"\n"
                           "(while [ ! -e /run/release ]; do /bin/sleep 0.02; done; "
                           "echo \"child $2\") &\nexit 3\n");
    daemon.start();
    Client client(daemon.socketPath());
    client.request("POST", "/", begin("p"));
    client.request("POST", "/", "kind: bg\nid: c\n");
    client.send(rawPost(end("p")));
    // The script has exited by the time its child waits; the child prints only after this.
    std::string sofar = client.readUntil("main c\n");
    EXPECT_EQ(sofar.find("[morl]"), std::string::npos) << sofar;
    release();
    std::string reply = client.readToEnd();
    EXPECT_NE(reply.find("main c\n\r\n8\r\nchild c\n\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("[morl] Provisioning failed: exit status 3\n"), std::string::npos)
        << reply;
}

// A script printing 1 GB streams it all to the client, and the daemon's memory stays flat.
TEST_F(FaultTest, ScriptPrintingOneGigabyteKeepsMemoryFlat) {
    const std::size_t bytes = 1000000000;
    // Lines of 65,000 bytes with their line feed, below the longest line passed on.
    daemon.addScript("loud", "#!/bin/sh\n/usr/bin/yes " + std::string(64999, 'y') +
                                 " | /usr/bin/head -c " + std::to_string(bytes) + "\n");
    daemon.start();
    Client client(daemon.socketPath());
    client.request("POST", "/", begin("p"));
    client.request("POST", "/", "kind: loud\nid: l\n");

    std::ofstream("/proc/" + std::to_string(daemon.pid()) + "/clear_refs") << "5";
    const std::size_t before = statusBytes(daemon.pid(), "VmRSS");
    auto [tail, total] = postKeepingTail(daemon.socketPath(), end("p"));
    const std::size_t peak = statusBytes(daemon.pid(), "VmHWM");

    EXPECT_GT(total, bytes);
    EXPECT_TRUE(tail.ends_with("[morl] Provisioning succeeded for p\n\r\n0\r\n\r\n"))
        << tail.substr(tail.size() > 300 ? tail.size() - 300 : 0);
    EXPECT_LT(peak - before, 16u << 20) << "peak " << peak << " from " << before;
}

// A client that goes away during its run: the run completes, closes the job and saves.
TEST_F(FaultTest, ClientDepartingDuringItsRunLeavesTheRunToComplete) {
    daemon.start();
    {
        Client client(daemon.socketPath());
        client.request("POST", "/", begin("p"));
        client.request("POST", "/", "kind: slow\nid: s\n---\nkind: file\nid: after\n");
        Client end(daemon.socketPath());
        end.send(rawPost(this->end("p")));
        end.readUntil("started s\n");
    } // both connections closed mid-run
    release();
    // The next begin waits for the run; being accepted shows that the job was closed.
    Client next(daemon.socketPath());
    EXPECT_EQ(next.request("POST", "/", begin("q")).body, "Provisioning started for q\n");
    EXPECT_EQ(readFileIfAny(daemon.statePath("p")),
              savedForm("kind: slow\nid: s\n---\nkind: file\nid: after\n"));
    EXPECT_NE(daemon.log().find("Running create action on after entity"), std::string::npos);
}

// A client that goes away while its begin waits for the job lock: a begin whose connection
// was closed is not handled once the lock is free; one whose client only ended its sending
// side still is, and gets its reply.
TEST_F(FaultTest, ClientDepartingWhileItsBeginWaitsForTheLock) {
    enum class Departure { closes, stopsSending };
    for (Departure departure : {Departure::closes, Departure::stopsSending}) {
        SCOPED_TRACE(departure == Departure::closes ? "closes" : "stops sending");
        std::filesystem::remove(daemon.dir() + "/run/release");
        daemon.start();
        Client client(daemon.socketPath());
        client.request("POST", "/", begin("p"));
        client.request("POST", "/", "kind: slow\nid: s\n");
        Client end(daemon.socketPath());
        end.send(rawPost(this->end("p")));
        end.readUntil("started s\n"); // the run holds the job lock until release()

        // A begin for q arrives and waits for the lock; then its client goes.
        const std::vector<pid_t> threadsBefore = threadsOf(daemon.pid());
        int waiter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, daemon.socketPath().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(waiter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::string request = rawPost(begin("q"));
        ASSERT_EQ(::send(waiter, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(waitUntilANewThreadWaits(daemon.pid(), threadsBefore))
            << "the begin never waited";
        if (departure == Departure::closes)
            ::close(waiter);
        else
            ::shutdown(waiter, SHUT_WR);
        release();
        EXPECT_NE(end.readToEnd().find("[morl] Provisioning succeeded for p\n"), std::string::npos);

        Client next(daemon.socketPath());
        if (departure == Departure::closes) {
            EXPECT_TRUE(waitForLog(daemon, " Begin for q not handled: its client closed the "
                                           "connection while it waited for the job lock\n"))
                << daemon.log();
            // No job q was opened: the next begin is accepted.
            EXPECT_EQ(next.request("POST", "/", begin("r")).body, "Provisioning started for r\n");
        } else {
            std::string reply;
            char chunk[4096];
            for (ssize_t n; (n = ::read(waiter, chunk, sizeof chunk)) > 0;)
                reply.append(chunk, static_cast<std::size_t>(n));
            ::close(waiter);
            EXPECT_TRUE(reply.ends_with("\r\n\r\nProvisioning started for q\n")) << reply;
            EXPECT_EQ(next.request("POST", "/", begin("r")).body,
                      "Another provisioning job is active: q\n");
        }
        daemon.kill();
    }
}

// A daemon started with SIGCHLD ignored still learns how its scripts ended: a failing script
// fails the job instead of passing for a success.
TEST_F(FaultTest, InheritedIgnoredSigchldDoesNotTurnFailuresIntoSuccess) {
    daemon.addScript("fails", "#!/bin/sh\necho \"failing $2\"\nexit 3\n");
    daemon.start(Daemon::Start::sigchldIgnored);
    EXPECT_EQ(job("p", "kind: fails\nid: x\n"),
              "failing x\nCreate of entity x failed; the run stops here\n"
              "[morl] Provisioning failed: exit status 3\n");
    // The failed run saved nothing, so the next one starts from no state at all.
    EXPECT_EQ(job("p", "kind: file\nid: y\n"), "create y\n[morl] Provisioning succeeded for p\n");
}

} // namespace
} // namespace morl::testing
