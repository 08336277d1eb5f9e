// Applying one project to many machines: morl runs on the host as a user runs it, and reaches
// two or three simulated machines through real OpenSSH servers on 127.0.0.1, each in its own
// mount namespace with its own daemon, entity scripts, state and projects.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/fd.h"
#include "client/fleet/bundle.h"
#include "client/project/project.h"
#include "process/spawn.h"
#include "support/completion.h"
#include "support/crafted_bundle.h"
#include "support/json_events.h"
#include "support/process.h"
#include "support/sshd_harness.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Records every action in the machine's /var/lib/morl; a create or update copies the file
// the document's "source" names, as the file kind reads it, and fails for an id with a
// fail marker; a compare finds drift for an id with a drift marker.
const char* noteScript = R"(#!/bin/sh
echo "$1 $2" >> /var/lib/morl/actions
echo "$1 $2"
if [ "$1" = compare ] && [ -e "/var/lib/morl/drift-$2" ]; then echo "$2 was changed"; exit 1; fi
if [ "$1" = create ] || [ "$1" = update ]; then
    src=$(/bin/sed -n 's/^source: //p' "$MORL_DOCUMENT")
    if [ -n "$src" ]; then /bin/cp "$MORL_PWD/$src" "/var/lib/morl/got-$2" || exit 1; fi
    if [ -e "/var/lib/morl/fail-$2" ]; then echo "cannot $1 $2"; exit 1; fi
fi
exit 0
)";

const std::string greeting = "Hello from the fleet\n";

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// One row of the table on standard error.
struct TableRow {
    std::string verdict;
    std::vector<std::string> counts;
    std::string seconds;
    std::string reason;
};

// The table's rows by host (the row that starts with the host followed by blanks).
std::map<std::string, TableRow> tableOf(const std::string& err,
                                        const std::vector<std::string>& hosts,
                                        std::size_t countColumns = 7) {
    std::map<std::string, TableRow> rows;
    for (const std::string& line : linesOf(err)) {
        for (const std::string& host : hosts) {
            if (!line.starts_with(host + " "))
                continue;
            std::istringstream in(line.substr(host.size()));
            TableRow row;
            in >> row.verdict;
            // "not started", "no changes", "timed out", "host key changed"
            int more = row.verdict == "host" ? 2
                       : row.verdict == "not" || row.verdict == "no" || row.verdict == "timed" ||
                               row.verdict == "in"
                           ? 1
                           : 0;
            for (std::string word; more-- > 0 && in >> word;)
                row.verdict += " " + word;
            for (std::size_t i = 0; i < countColumns; ++i) {
                std::string count;
                in >> count;
                row.counts.push_back(count);
            }
            in >> row.seconds;
            std::getline(in >> std::ws, row.reason);
            rows[host] = row;
        }
    }
    return rows;
}

std::vector<std::string> counts(std::initializer_list<const char*> values) {
    return {values.begin(), values.end()};
}

// A TCP port on 127.0.0.1 that accepts connections and never speaks: a hung host.
class HungListener {
public:
    HungListener() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!fd_.valid() ||
            ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_.get(), 16) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    std::string destination() const { return "ssh://root@127.0.0.1:" + std::to_string(port_); }

private:
    Fd fd_;
    int port_ = 0;
};

// A run of argv to its end, and the largest resident size it reached as the kernel counts it
// (VmHWM), read while it runs: the usage that wait reports would count the test's own pages,
// which the child shares until it starts the program.
struct MeasuredRun {
    ProcessResult result;
    long peakKiB = 0;
};

long residentPeakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return 0;
}

MeasuredRun runMeasured(const std::vector<std::string>& argv) {
    Process process(argv, {"NO_COLOR=1"});
    std::atomic<bool> done = false;
    long peak = 0;
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, residentPeakKiB(process.pid()));
            ::usleep(5000);
        }
    });
    MeasuredRun run;
    run.result = process.wait();
    done = true;
    sampler.join();
    run.peakKiB = peak;
    return run;
}

// A process on a pseudo-terminal of its own, as in an operator's shell: the terminal is its
// controlling terminal and its standard input, output and error, and typing Ctrl-C there
// interrupts its foreground process group.
class TerminalProcess {
public:
    explicit TerminalProcess(std::vector<std::string> argv) {
        std::vector<std::string> env = process::currentEnvironment();
        env.push_back("NO_COLOR=1");
        std::vector<char*> argp = process::pointers(argv), envp = process::pointers(env);
        int master = -1;
        pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        if (pid_ < 0)
            throw std::runtime_error("forkpty failed");
        master_.reset(master);
    }
    ~TerminalProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Reads what it writes until text appears, it closes the terminal, or a minute passes.
    std::string readUntil(std::string_view text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (output_.find(text) == std::string::npos && !ended_ &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd fd{master_.get(), POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
            if (n <= 0)
                ended_ = true;
            else
                output_.append(buffer, static_cast<std::size_t>(n));
        }
        return output_;
    }
    pid_t pid() const { return pid_; }
    void type(std::string_view keys) {
        [[maybe_unused]] ssize_t n = ::write(master_.get(), keys.data(), keys.size());
    }
    // Everything it wrote, without the terminal's carriage returns, and its exit status.
    ProcessResult wait() {
        readUntil(std::string(1, '\0'));
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        ProcessResult r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        for (char c : output_)
            if (c != '\r')
                r.err += c;
        return r;
    }

private:
    pid_t pid_ = -1;
    Fd master_;
    std::string output_;
    bool ended_ = false;
};

class FleetTest : public ::testing::Test {
protected:
    FleetTest() : fleet(3) {
        for (std::size_t i = 0; i < fleet.size(); ++i) {
            fleet[i].daemon().addScript("note", noteScript);
            hosts.push_back(fleet[i].destination());
        }
    }

    ~FleetTest() override {
        // No remote morl may have reported a sanitizer fault.
        for (const std::string& text : seen)
            for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
                EXPECT_EQ(text.find(report), std::string::npos) << text;
    }

    // morl's command line on the host, as a user gives it, with the test's key and known
    // hosts; first goes before those options, so that its ssh options win (ssh keeps the
    // first value of each). The machines' kinds are theirs alone: none is installed on the
    // host.
    std::vector<std::string> morlArgv(const std::string& command,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& first = {}) {
        std::vector<std::string> argv = {MORL_BINARY, command};
        if (command == "apply" || command == "plan" || command == "check")
            argv.push_back("--allow-unknown-kinds");
        argv.insert(argv.end(), first.begin(), first.end());
        std::vector<std::string> options = fleet.morlOptions();
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Runs morl on the host, as a user does.
    ProcessResult morl(const std::string& command, const std::vector<std::string>& args,
                       const std::vector<std::string>& first = {}) {
        ProcessResult r = runProcess(morlArgv(command, args, first), {"NO_COLOR=1"});
        seen.push_back(r.err);
        return r;
    }

    // Makes the morl that host i runs a script of the test's: a hostile or broken host.
    void fakeMorl(std::size_t i, const std::string& script) {
        std::string path = fleet[i].binDir() + "/morl";
        fs::remove(path);
        std::ofstream(path) << script;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }

    // Waits (a minute at most) until path exists.
    static bool waitFor(const std::string& path) {
        for (int i = 0; i < 6000 && !fileExists(path); ++i)
            ::usleep(10000);
        return fileExists(path);
    }

    // Runs ssh itself against host i with a remote command line and standard input.
    ProcessResult ssh(std::size_t i, const std::string& command, const std::string& input) {
        std::vector<std::string> argv = {"ssh", "-T"};
        std::vector<std::string> options = fleet.sshOptions();
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-o", "BatchMode=yes", "--", hosts[i], command});
        ProcessResult r = runProcess(argv, {}, input);
        seen.push_back(r.err);
        return r;
    }

    // An inventory of the given hosts, with a comment and a blank line.
    std::string inventory(const std::vector<std::string>& list) {
        std::string text = "# machines of the test\n\n";
        for (const std::string& host : list)
            text += host + "   # one of them\n";
        return files.write("inventory-" + std::to_string(++inventories), text);
    }

    // A project directory with two documents, a data file the first one reaches and a hidden
    // directory that is not sent.
    std::string project(const std::string& name) {
        files.write(name + "/a.yaml", "kind: note\nid: a\nsource: files/greeting.txt\n");
        files.write(name + "/b.yaml", "kind: note\nid: b\n");
        files.write(name + "/files/greeting.txt", greeting);
        files.write(name + "/.git/config", "secret\n");
        return files / name;
    }

    std::string state(std::size_t i, const std::string& project) {
        std::string path = fleet[i].daemon().statePath(project);
        return fileExists(path) ? readFile(path) : "";
    }
    std::string actions(std::size_t i) {
        std::string path = fleet[i].varLibMorl("actions");
        std::string text = fileExists(path) ? readFile(path) : "";
        std::remove(path.c_str());
        return text;
    }
    // The entries of the machine's projects directory.
    std::vector<std::string> projectsOf(std::size_t i) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fleet[i].varLibMorl("projects"), ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Whether the machine's daemon holds a job: a data chunk is accepted only then.
    bool jobOpen(std::size_t i) {
        return fleet[i].daemon().curl("--data-binary 'kind: note' http://morl/").out ==
               "Data accepted\n";
    }
    // The lines of standard output that host's prefix starts, without it.
    std::vector<std::string> outputOf(const ProcessResult& r, const std::string& host) {
        std::vector<std::string> out;
        for (const std::string& line : linesOf(r.out))
            if (line.starts_with(host + ": "))
                out.push_back(line.substr(host.size() + 2));
        return out;
    }

    // The port of each machine's sshd.
    std::vector<int> ports() {
        std::vector<int> out;
        for (std::size_t i = 0; i < fleet.size(); ++i)
            out.push_back(fleet[i].port());
        return out;
    }

    SshFleet fleet;
    std::vector<std::string> hosts;
    TempDir files;
    int inventories = 0;
    std::vector<std::string> seen;
};

TEST_F(FleetTest, OneProjectOnThreeHostsCreatesThenFindsItUnchanged) {
    // A quote and a blank in the project id: it travels in the remote command line.
    const std::string id = "it's web";
    std::string dir = project(id);
    std::string list = inventory(hosts);

    ProcessResult first = morl("apply", {"--hosts", list, dir});
    EXPECT_EQ(first.status, 0) << first.err;
    std::map<std::string, TableRow> table = tableOf(first.err, hosts);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(hosts[i]);
        EXPECT_EQ(table[hosts[i]].verdict, "succeeded") << first.err;
        EXPECT_EQ(table[hosts[i]].counts, counts({"2", "0", "0", "0", "0", "0", "0"}));
        // Each line of the host's run, prefixed with the host and in its order.
        EXPECT_EQ(outputOf(first, hosts[i]),
                  (std::vector<std::string>{"create a", "create b",
                                            "[morl] Provisioning succeeded for it's web"}));
        EXPECT_EQ(actions(i), "create a\ncreate b\n");
        EXPECT_NE(state(i, id).find("id: a"), std::string::npos);
        EXPECT_NE(state(i, id).find("id: b"), std::string::npos);
        // The data file arrived where the script looked for it; the hidden directory did not
        // travel; no unpacked copy is left beside the project.
        EXPECT_EQ(readFile(fleet[i].varLibMorl("got-a")), greeting);
        EXPECT_EQ(readFile(fleet[i].varLibMorl("projects/" + id + "/files/greeting.txt")),
                  greeting);
        EXPECT_FALSE(fileExists(fleet[i].varLibMorl("projects/" + id + "/.git")));
        EXPECT_EQ(projectsOf(i), std::vector<std::string>{id});
    }
    for (const std::string& line : linesOf(first.out))
        EXPECT_TRUE(std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) {
            return line.starts_with(h + ": ");
        })) << line;

    std::vector<std::string> states;
    for (std::size_t i = 0; i < hosts.size(); ++i)
        states.push_back(state(i, id));
    ProcessResult second = morl("apply", {"--detailed-exitcodes", "--hosts", list, dir});
    EXPECT_EQ(second.status, 0) << second.err;
    table = tableOf(second.err, hosts);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(hosts[i]);
        EXPECT_EQ(table[hosts[i]].verdict, "succeeded") << second.err;
        EXPECT_EQ(table[hosts[i]].counts, counts({"0", "0", "0", "2", "0", "0", "0"}));
        EXPECT_EQ(actions(i), "compare a\ncompare b\n");
        EXPECT_EQ(state(i, id), states[i]);
        EXPECT_EQ(projectsOf(i), std::vector<std::string>{id});
    }
}

// A check over the fleet with one drifted host: exit 2, the host's differences under its name
// and its row in the table; nothing changed anywhere.
TEST_F(FleetTest, ACheckNamesTheDriftedHost) {
    std::string dir = project("web");
    std::string list = inventory(hosts);
    ASSERT_EQ(morl("apply", {"--hosts", list, dir}).status, 0);
    std::ofstream(fleet[1].varLibMorl("drift-a")).close();
    std::vector<std::string> states;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        actions(i);
        states.push_back(state(i, "web"));
    }

    ProcessResult r = morl("check", {"--hosts", list, dir});
    EXPECT_EQ(r.status, 2) << r.err;
    std::map<std::string, TableRow> table = tableOf(r.err, hosts, 5);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(hosts[i]);
        bool drifted = i == 1;
        EXPECT_EQ(table[hosts[i]].verdict, drifted ? "differences" : "in sync") << r.err;
        EXPECT_EQ(table[hosts[i]].counts,
                  drifted ? counts({"1", "0", "0", "0", "1"}) : counts({"0", "0", "0", "0", "2"}));
        const std::vector<std::string> shown = {"Drifted: a", "    compare a", "    a was changed"};
        EXPECT_EQ(outputOf(r, hosts[i]), drifted ? shown : std::vector<std::string>{}) << r.out;
        EXPECT_EQ(actions(i), "compare a\ncompare b\n");
        EXPECT_EQ(state(i, "web"), states[i]);
        EXPECT_EQ(projectsOf(i), std::vector<std::string>{"web"});
    }

    // As JSON: the drifted event names its host, and the summary gives every host's row.
    ProcessResult events = morl("check", {"--json", "--hosts", list, dir});
    EXPECT_EQ(events.status, 2);
    std::vector<std::string> all = linesOf(events.out);
    ASSERT_FALSE(all.empty());
    const DocumentedEvents docs = documentedEvents();
    for (const std::string& line : all)
        EXPECT_EQ(undocumented(json::parse(line).as_object(), docs, "check", true), "") << line;
    json::object summary = json::parse(all.back()).as_object();
    EXPECT_EQ(summary.at("type"), "summary");
    for (const json::value& row : summary.at("hosts").as_array())
        EXPECT_EQ(row.at("verdict"),
                  std::string(row.at("host").as_string()) == hosts[1] ? "differences" : "in sync");
    EXPECT_NE(
        events.out.find(
            R"({"host":")" + hosts[1] +
            R"(","type":"drifted","kind":"note","id":"a","lines":["compare a","a was changed"]})"),
        std::string::npos)
        << events.out;
}

// A fleet run's project knows where it comes from. Destroying a project over the fleet deletes it
// on every host, last stored first, and leaves no state and no copy of the project there.
TEST_F(FleetTest, EachHostKnowsWhereTheProjectComesFromAndDestroyRetiresIt) {
    std::string dir = project("web");
    std::string list = inventory(hosts);
    ASSERT_EQ(morl("apply", {"--hosts", list, dir}).status, 0);
    for (std::size_t i = 0; i < hosts.size(); ++i)
        actions(i);
    // Each host keeps where the project comes from, as the bundle carried it: this machine and
    // the directory. Another directory of the same name is refused there, unless adopted.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const std::string source = std::string(name) + ":" + dir;
    std::string kept = fleet[0].daemon().statePath("web");
    kept.replace(kept.rfind('.'), std::string::npos, ".source");
    EXPECT_EQ(readFile(kept), source + "\n");
    files.write("other/web/a.yaml", "kind: note\nid: a\n");
    ProcessResult other = morl("apply", {"--hosts", list, files / "other/web"});
    EXPECT_NE(other.status, 0);
    std::map<std::string, TableRow> refused = tableOf(other.err, hosts);
    EXPECT_EQ(refused[hosts[0]].verdict, "rejected") << other.err;
    EXPECT_EQ(refused[hosts[0]].reason,
              "project web was applied from " + source + "; this is " + name + ":" +
                  (files / "other/web") +
                  " (use --project to name another project, or --adopt to take it over)")
        << other.err;
    for (std::size_t i = 0; i < hosts.size(); ++i)
        EXPECT_EQ(actions(i), "");

    ProcessResult asked = morl("destroy", {"--hosts", list, dir});
    EXPECT_EQ(asked.status, 2) << asked.err;
    ProcessResult r = morl("destroy", {"--yes", "--hosts", list, dir});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, TableRow> table = tableOf(r.err, hosts);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(hosts[i]);
        EXPECT_EQ(table[hosts[i]].verdict, "succeeded") << r.err;
        EXPECT_EQ(table[hosts[i]].counts, counts({"0", "0", "2", "0", "0", "0", "0"}));
        EXPECT_EQ(actions(i), "delete b\ndelete a\n");
        EXPECT_EQ(state(i, "web"), "");
        EXPECT_EQ(projectsOf(i), std::vector<std::string>{});
    }
}

TEST_F(FleetTest, AFailingHostIsItsRowAndGivesTheWorstStatus) {
    std::ofstream(fleet[1].varLibMorl("fail-b")).close();
    struct Variant {
        const char* project;
        std::vector<std::string> options;
        int status;
    };
    // The failing host created a before b failed: a failure after changes, and the row names
    // the entity that failed.
    const Variant variants[] = {{"plain", {}, 1}, {"detailed", {"--detailed-exitcodes"}, 6}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.project);
        std::vector<std::string> args = v.options;
        args.insert(args.end(), {"--hosts", inventory(hosts), project(v.project)});
        ProcessResult r = morl("apply", args);
        EXPECT_EQ(r.status, v.status) << r.err;
        std::map<std::string, TableRow> table = tableOf(r.err, hosts);
        EXPECT_EQ(table[hosts[1]].verdict, "failed") << r.err;
        EXPECT_EQ(table[hosts[1]].counts, counts({"1", "0", "0", "0", "0", "0", "1"}));
        EXPECT_EQ(table[hosts[1]].reason, "the create of b (note) failed: exit status 1") << r.err;
        // A failed run keeps the record of what it did: a, not b.
        EXPECT_NE(state(1, v.project).find("id: a\n"), std::string::npos);
        EXPECT_EQ(state(1, v.project).find("id: b\n"), std::string::npos);
        for (std::size_t i : {0u, 2u}) {
            EXPECT_EQ(table[hosts[i]].verdict, "succeeded") << r.err;
            EXPECT_NE(state(i, v.project).find("id: b"), std::string::npos);
        }
        EXPECT_NE(r.out.find(hosts[1] + ": cannot create b\n"), std::string::npos) << r.out;
    }
}

TEST_F(FleetTest, AnUnreachableHostIsARowAndTheOthersGoOn) {
    const std::string closed = SshFleet::closedDestination();
    std::vector<std::string> list = {hosts[0], closed, hosts[2]};
    std::string dir = project("web");
    ProcessResult r = morl("apply", {"--hosts", inventory(list), dir});
    EXPECT_EQ(r.status, 4) << r.err;
    std::map<std::string, TableRow> table = tableOf(r.err, list);
    EXPECT_EQ(table[closed].verdict, "unreachable") << r.err;
    EXPECT_TRUE(table[closed].reason.ends_with(": Connection refused")) << r.err;
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(table[hosts[i]].verdict, "succeeded") << r.err;
        EXPECT_NE(state(i, "web").find("id: a"), std::string::npos);
    }
    EXPECT_EQ(state(1, "web"), "") << "host 1 was not in the inventory";

    // As JSON Lines: every event but the closing summary names its host, each host ends with
    // one verdict, and the unreachable host's says why. Detailed exit codes: unreachable is 5.
    ProcessResult events = morl("apply", {"--json", "--detailed-exitcodes", "--host", list[0],
                                          "--host", list[1] + "," + list[2], dir});
    EXPECT_EQ(events.status, 5) << events.err;
    std::map<std::string, std::vector<json::object>> verdicts;
    std::vector<std::string> all = linesOf(events.out);
    ASSERT_FALSE(all.empty());
    // Every event as morl(1) documents it, the unreachable host's too.
    const DocumentedEvents docs = documentedEvents();
    for (const std::string& line : all)
        EXPECT_EQ(undocumented(json::parse(line).as_object(), docs, "apply", true), "") << line;
    json::object summary = json::parse(all.back()).as_object();
    all.pop_back();
    EXPECT_EQ(summary.at("type"), "summary") << events.out;
    EXPECT_EQ(summary.at("class"), "unreachable");
    std::map<std::string, std::string> classes;
    for (const json::value& row : summary.at("hosts").as_array())
        classes[std::string(row.at("host").as_string())] = row.at("class").as_string();
    EXPECT_EQ(classes,
              (std::map<std::string, std::string>{
                  {hosts[0], "succeeded"}, {closed, "unreachable"}, {hosts[2], "succeeded"}}));
    for (const std::string& line : all) {
        json::object event = json::parse(line).as_object();
        std::string host(event.at("host").as_string());
        EXPECT_TRUE(std::find(list.begin(), list.end(), host) != list.end()) << line;
        if (event.at("type") == "verdict")
            verdicts[host].push_back(event);
    }
    for (const std::string& host : list)
        ASSERT_EQ(verdicts[host].size(), 1u) << host << "\n" << events.out;
    EXPECT_EQ(verdicts[closed][0].at("ok"), false);
    EXPECT_TRUE(std::string(verdicts[closed][0].at("message").as_string())
                    .ends_with(": Connection refused"))
        << events.out;
    EXPECT_EQ(verdicts[hosts[0]][0].at("ok"), true);
    EXPECT_EQ(verdicts[hosts[0]][0].at("summary").at("unchanged"), 2);
}

TEST_F(FleetTest, ABusyHostIsRefusedOrWaitedFor) {
    std::string dir = project("web");
    Daemon& busy = fleet[1].daemon();
    EXPECT_EQ(busy.curl("--data-binary 'kind: morl.internal/begin\nid: other' http://morl/").out,
              "Provisioning started for other\n");

    ProcessResult r = morl("apply", {"--hosts", inventory(hosts), dir});
    EXPECT_EQ(r.status, 3) << r.err;
    std::map<std::string, TableRow> table = tableOf(r.err, hosts);
    EXPECT_EQ(table[hosts[1]].verdict, "busy") << r.err;
    EXPECT_EQ(table[hosts[1]].reason, "Another provisioning job is active: other");
    EXPECT_EQ(state(1, "web"), "");
    // The unpacked copy is put in place only once the job is open: nothing was.
    EXPECT_EQ(projectsOf(1), std::vector<std::string>{});
    EXPECT_TRUE(jobOpen(1)) << "the other job is untouched";
    for (std::size_t i : {0u, 2u})
        EXPECT_EQ(table[hosts[i]].verdict, "succeeded") << r.err;

    std::vector<std::string> argv = {MORL_BINARY,  "apply",  "--allow-unknown-kinds",
                                     "--wait=300", "--host", hosts[1]};
    std::vector<std::string> options = fleet.morlOptions();
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir);

    // Interrupted while the host waits: the connection closes, and the remote side stops
    // waiting instead of applying the project once the other job has gone.
    {
        Process waiting(argv, {"NO_COLOR=1"});
        std::string err = waiting.readErrUntil("waiting up to 300 s for the job of project other");
        ASSERT_NE(err.find("waiting up to"), std::string::npos) << err;
        waiting.signal(SIGINT);
        ProcessResult interrupted = waiting.wait();
        EXPECT_EQ(interrupted.status, 130) << interrupted.err;
        EXPECT_EQ(tableOf(interrupted.err, {hosts[1]})[hosts[1]].verdict, "interrupted")
            << interrupted.err;
        ASSERT_TRUE(fleet[1].waitUntilGone("morl")) << "the remote side went on waiting";
        EXPECT_EQ(
            busy.curl("--data-binary 'kind: morl.internal/abort\nid: other' http://morl/").out,
            "Provisioning aborted for other\n");
        EXPECT_FALSE(jobOpen(1));
        EXPECT_EQ(state(1, "web"), "");
        EXPECT_EQ(actions(1), "");
    }

    // With --wait the host waits; once the other job is gone, the apply goes on.
    EXPECT_EQ(busy.curl("--data-binary 'kind: morl.internal/begin\nid: other' http://morl/").out,
              "Provisioning started for other\n");
    Process waiting(argv, {"NO_COLOR=1"});
    std::string err = waiting.readErrUntil("waiting up to 300 s for the job of project other");
    ASSERT_NE(err.find("waiting up to"), std::string::npos) << err;
    EXPECT_EQ(busy.curl("--data-binary 'kind: morl.internal/abort\nid: other' http://morl/").out,
              "Provisioning aborted for other\n");
    ProcessResult waited = waiting.wait();
    seen.push_back(waited.err);
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(tableOf(waited.err, {hosts[1]})[hosts[1]].verdict, "succeeded") << waited.err;
    EXPECT_NE(state(1, "web").find("id: b"), std::string::npos);
    // Only the project is left: what the interrupted run had unpacked is gone too.
    EXPECT_EQ(projectsOf(1), std::vector<std::string>{"web"});
}

TEST_F(FleetTest, TheRemoteSideRefusesUnsafeBundles) {
    struct Case {
        const char* what;
        std::vector<BundleEntry> entries;
        std::string message;
    };
    const Case cases[] = {
        {"a .. entry",
         {{"a.yaml", AE_IFREG, "kind: note\nid: a\n"}, {"../escaped", AE_IFREG, "x\n"}},
         "bundle entry ../escaped: a name with a \"..\" component is refused"},
        {"a symbolic link",
         {{"a.yaml", AE_IFREG, "kind: note\nid: a\n"}, {"link", AE_IFLNK, "/etc/passwd"}},
         "bundle entry link: a symbolic link is refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bundle = craftBundle(c.entries);
        ProcessResult r = ssh(0,
                              "morl apply --bundle - --bundle-size " +
                                  std::to_string(bundle.size()) + " --project web -- a.yaml",
                              bundle);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("morl: " + c.message + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("no job was opened, nothing was applied"), std::string::npos);
        EXPECT_EQ(state(0, "web"), "");
        EXPECT_EQ(actions(0), "");
        EXPECT_FALSE(jobOpen(0));
        EXPECT_EQ(projectsOf(0), std::vector<std::string>{}) << "nothing is left behind";
        EXPECT_FALSE(fileExists(fleet[0].varLibMorl("escaped")));
    }
}

TEST_F(FleetTest, ParallelOneGivesTheSameResultsInOrder) {
    std::string list = inventory(hosts);
    ProcessResult together = morl("apply", {"--hosts", list, project("web")});
    ProcessResult inTurn = morl("apply", {"--parallel", "1", "--hosts", list, project("site")});
    EXPECT_EQ(together.status, 0) << together.err;
    EXPECT_EQ(inTurn.status, 0) << inTurn.err;

    std::map<std::string, TableRow> a = tableOf(together.err, hosts);
    std::map<std::string, TableRow> b = tableOf(inTurn.err, hosts);
    std::vector<std::string> order;
    for (const std::string& line : linesOf(inTurn.out)) {
        std::string host = line.substr(0, line.find(": "));
        if (order.empty() || order.back() != host)
            order.push_back(host);
    }
    EXPECT_EQ(order, hosts) << "one host after the other, in the inventory's order";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(hosts[i]);
        EXPECT_EQ(b[hosts[i]].verdict, a[hosts[i]].verdict);
        EXPECT_EQ(b[hosts[i]].counts, a[hosts[i]].counts);
        std::vector<std::string> lines = outputOf(inTurn, hosts[i]);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines.back(), "[morl] Provisioning succeeded for site");
        lines.pop_back();
        std::vector<std::string> expected = outputOf(together, hosts[i]);
        expected.pop_back();
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(projectsOf(i), (std::vector<std::string>{"site", "web"}));
    }
    // The table lists the hosts in the inventory's order.
    std::size_t at = 0;
    for (const std::string& host : hosts) {
        std::size_t found = inTurn.err.find("\n" + host + " ", at);
        ASSERT_NE(found, std::string::npos) << inTurn.err;
        at = found + 1;
    }
}

TEST_F(FleetTest, PlanAgreesWithTheApplyThatFollows) {
    std::string dir = project("web");
    // Hosts 0 and 1 have the project; host 2 never had it.
    ProcessResult setup = morl("apply", {"--host", hosts[0] + "," + hosts[1], dir});
    ASSERT_EQ(setup.status, 0) << setup.err;
    files.write("web/a.yaml", "kind: note\nid: a\nsource: files/greeting.txt\nsize: 2\n");
    fs::remove(files / "web/b.yaml");
    files.write("web/c.yaml", "kind: note\nid: c\n");
    std::vector<std::string> before;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        actions(i);
        before.push_back(state(i, "web"));
    }

    std::string list = inventory(hosts);
    ProcessResult plan = morl("plan", {"--hosts", list, dir});
    EXPECT_EQ(plan.status, 2) << plan.err;
    for (std::size_t i : {0u, 1u})
        EXPECT_EQ(outputOf(plan, hosts[i]),
                  (std::vector<std::string>{
                      "- delete  b (note)", "~ update  a (note)", "        + size: 2",
                      "+ create  c (note)",
                      "web: 1 to create, 1 to update, 1 to delete, 0 to compare, 0 triggered "
                      "updates"}))
            << plan.out;
    EXPECT_EQ(
        outputOf(plan, hosts[2]),
        (std::vector<std::string>{"+ create  a (note)", "          size: 2",
                                  "          source: files/greeting.txt", "+ create  c (note)",
                                  "web: 2 to create, 0 to update, 0 to delete, 0 to "
                                  "compare, 0 triggered updates"}));
    EXPECT_NE(plan.err.find(hosts[2] + ": morl: no state of web on this machine"),
              std::string::npos)
        << plan.err;
    std::map<std::string, TableRow> planned = tableOf(plan.err, hosts, 5);
    EXPECT_EQ(planned[hosts[0]].verdict, "changes") << plan.err;
    EXPECT_EQ(planned[hosts[0]].counts, counts({"1", "1", "1", "0", "0"}));
    EXPECT_EQ(planned[hosts[2]].counts, counts({"2", "0", "0", "0", "0"}));
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_EQ(state(i, "web"), before[i]) << "a plan changes nothing";
        EXPECT_EQ(actions(i), "");
    }

    ProcessResult apply = morl("apply", {"--hosts", list, dir});
    EXPECT_EQ(apply.status, 0) << apply.err;
    std::map<std::string, TableRow> applied = tableOf(apply.err, hosts);
    EXPECT_EQ(applied[hosts[0]].counts, counts({"1", "1", "1", "0", "0", "0", "0"}));
    EXPECT_EQ(applied[hosts[1]].counts, counts({"1", "1", "1", "0", "0", "0", "0"}));
    EXPECT_EQ(applied[hosts[2]].counts, counts({"2", "0", "0", "0", "0", "0", "0"}));
    EXPECT_EQ(actions(0), "delete b\nupdate a\ncreate c\n");
    EXPECT_EQ(actions(2), "create a\ncreate c\n");

    ProcessResult after = morl("plan", {"--json", "--hosts", list, dir});
    EXPECT_EQ(after.status, 0) << after.err;
    std::vector<std::string> planLines = linesOf(after.out);
    ASSERT_EQ(planLines.size(), hosts.size()) << after.out;
    for (const std::string& line : planLines) {
        json::object object = json::parse(line).as_object();
        EXPECT_EQ(object.at("changes"), false) << line;
        EXPECT_EQ(object.at("counts").at("compare"), 2) << line;
    }
}

TEST_F(FleetTest, ABundleCutShortOpensNoJob) {
    std::string dir = project("web");
    ASSERT_EQ(morl("apply", {"--host", hosts[0], dir}).status, 0);
    std::string saved = state(0, "web");
    std::string kept = readFile(fleet[0].varLibMorl("projects/web/a.yaml"));
    actions(0);

    // The next version of the project, packed as the client packs it.
    files.write("web/a.yaml", "kind: note\nid: a\nsource: files/greeting.txt\nsize: 3\n");
    client::ProjectArgs args;
    args.paths = {dir};
    args.allowUnknownKinds = true;
    Result<client::Project> project = client::collectProject(args);
    ASSERT_TRUE(project);
    ASSERT_TRUE(client::readProject(project.value()));
    Result<client::BundleContents> contents = client::bundleFiles(project.value());
    ASSERT_TRUE(contents);
    Result<std::string> bundle = client::writeBundle(contents.value().files);
    ASSERT_TRUE(bundle);
    const std::string& whole = bundle.value();
    // Where the entry of b.yaml starts: a cut there leaves a valid archive of a.yaml alone.
    std::size_t b = whole.find("b.yaml");
    ASSERT_NE(b, std::string::npos);
    struct Cut {
        const char* what;
        std::size_t size;
    };
    const Cut cuts[] = {{"in the middle of an entry", whole.size() / 2},
                        {"at an entry boundary", b - b % 512}};
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.what);
        ProcessResult r = ssh(0,
                              "morl apply --bundle - --bundle-size " +
                                  std::to_string(whole.size()) + " --project web -- a.yaml b.yaml",
                              whole.substr(0, cut.size));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("morl: the input ended after " + std::to_string(cut.size) + " of " +
                             std::to_string(whole.size()) +
                             " bytes: the connection closed before the whole bundle arrived\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(jobOpen(0));
        EXPECT_EQ(state(0, "web"), saved);
        EXPECT_EQ(actions(0), "");
        EXPECT_EQ(readFile(fleet[0].varLibMorl("projects/web/a.yaml")), kept);
        EXPECT_EQ(projectsOf(0), std::vector<std::string>{"web"});
    }
    // The whole bundle is taken.
    ProcessResult r = ssh(0,
                          "morl apply --bundle - --bundle-size " + std::to_string(whole.size()) +
                              " --project web -- a.yaml b.yaml",
                          whole);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(actions(0), "update a\ncompare b\n");
}

TEST_F(FleetTest, WhatFailsLocallyIsSentNowhere) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> write; // in the project directory
        std::vector<std::string> extra;                         // before the directory
        std::string message;
    };
    const Case cases[] = {
        {"a document without id", {{"a.yaml", "kind: note\n"}}, {}, "has no id"},
        {"a source outside the project",
         {{"a.yaml", "kind: note\nid: a\nsource: ../secret\n"}},
         {},
         "source ../secret leads outside the project directory"},
        {"a host that looks like an option",
         {{"a.yaml", "kind: note\nid: a\n"}},
         {"--hosts", inventory({hosts[0], "-oProxyCommand=false"})},
         "a host must not start with \"-\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir project;
        for (const auto& [name, text] : c.write)
            project.write("p/" + name, text);
        std::vector<std::string> args = c.extra;
        if (c.extra.empty())
            args = {"--hosts", inventory(hosts)};
        args.push_back(project / "p");
        ProcessResult r = morl("apply", args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        for (std::size_t i = 0; i < hosts.size(); ++i)
            EXPECT_EQ(fleet[i].log().find("Accepted publickey"), std::string::npos)
                << "no connection was made";
    }
}

TEST_F(FleetTest, VariablesTravelAndEachHostRendersWithItsOwnFacts) {
    // Each machine gets an id of its own (written in place: the daemon sees the file through
    // a bind mount).
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        fleet[i].daemon().addScript("keep", "#!/bin/sh\n/bin/cp \"$MORL_DOCUMENT\" "
                                            "\"/var/lib/morl/doc-$2\"\n");
        std::ofstream(fleet[i].daemon().dir() + "/machine-id", std::ios::trunc)
            << "0000000000000000000000000000000" << i << "\n";
    }
    files.write("site/vars.yaml", "name: web\nlevel: low\n");
    files.write(
        "site/a.yaml",
        "kind: keep\nid: \"{{name}}-page\"\ntext: \"{{level}} {{extra}} {{facts.machine_id}}\"\n");
    files.write("more.yaml", "level: high\n");
    ProcessResult r = morl("apply", {"--hosts", inventory(hosts), "--vars-file",
                                     files / "more.yaml", "--var", "extra=x", files / "site"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(hosts[i]);
        std::string doc = readFile(fleet[i].varLibMorl("doc-web-page"));
        EXPECT_NE(
            doc.find("text: high x 0000000000000000000000000000000" + std::to_string(i) + "\n"),
            std::string::npos)
            << doc;
    }
    // An undefined variable fails here, before anything is sent.
    files.write("site/b.yaml", "kind: keep\nid: b\ntext: \"{{nowhere}}\"\n");
    ProcessResult undefined = morl("apply", {"--hosts", inventory(hosts), files / "site"});
    EXPECT_EQ(undefined.status, 2);
    EXPECT_NE(undefined.err.find("b.yaml:3:8: variable nowhere is not defined"), std::string::npos)
        << undefined.err;
}

// An inventory of the three machines by the names h0, h1, h2, each reached through its
// address, port and user; extra is added after the hosts.
std::string inventoryText(const std::vector<int>& ports, const std::string& hostFields,
                          const std::string& extra) {
    std::string text = "hosts:\n";
    for (std::size_t i = 0; i < ports.size(); ++i)
        text += "  h" + std::to_string(i) +
                ":\n    address: 127.0.0.1\n    port: " + std::to_string(ports[i]) +
                "\n    user: root\n" + hostFields;
    return text + extra;
}

TEST_F(FleetTest, InventoryGroupsAndHostVariablesReachTemplatesAndLimitSelects) {
    const std::vector<std::string> names = {"h0", "h1", "h2"};
    for (std::size_t i = 0; i < hosts.size(); ++i)
        fleet[i].daemon().addScript("keep", "#!/bin/sh\n/bin/cp \"$MORL_DOCUMENT\" "
                                            "\"/var/lib/morl/doc-$2\"\n");
    std::string text = inventoryText(ports(), "",
                                     "groups:\n"
                                     "  web:\n"
                                     "    hosts: [h0, h1]\n"
                                     "    vars: {colour: blue, tier: web}\n"
                                     "  db:\n"
                                     "    hosts: [h2]\n"
                                     "    vars: {tier: db}\n");
    // h1's own variable wins over its group's.
    text.insert(text.find("  h2:"), "    vars: {colour: red}\n");
    std::string list = files.write("site.yaml", text);
    files.write("site/vars.yaml", "colour: none\ntier: none\nextra: base\n");
    files.write("site/a.yaml", "kind: keep\nid: page\ntext: \"{{tier}} {{colour}} {{extra}}\"\n");

    ProcessResult r = morl("apply", {"--hosts", list, "--var", "extra=cli", files / "site"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, TableRow> table = tableOf(r.err, names);
    const char* expected[] = {"web blue cli", "web red cli", "db none cli"};
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(table[names[i]].verdict, "succeeded") << r.err;
        std::string doc = readFile(fleet[i].varLibMorl("doc-page"));
        EXPECT_NE(doc.find(std::string("text: ") + expected[i] + "\n"), std::string::npos) << doc;
        std::remove(fleet[i].varLibMorl("doc-page").c_str());
    }

    // A group less one of its hosts: only h0 is reached, and only h0 is listed.
    ProcessResult listed = runProcess(
        {MORL_BINARY, "inventory", "list", "--hosts", list, "--limit", "web,!h1", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    json::array entries = json::parse(listed.out).as_array();
    ASSERT_EQ(entries.size(), 1u) << listed.out;
    EXPECT_EQ(entries[0].at("host"), "h0");
    EXPECT_EQ(entries[0].at("groups"), json::array({"web"}));
    EXPECT_EQ(entries[0].at("vars"), (json::object{{"colour", "blue"}, {"tier", "web"}}));
    EXPECT_EQ(entries[0].at("port"), json::value(ports()[0]));

    ProcessResult limited = morl("apply", {"--hosts", list, "--limit", "web,!h1", files / "site"});
    EXPECT_EQ(limited.status, 0) << limited.err;
    table = tableOf(limited.err, names);
    EXPECT_EQ(table["h0"].verdict, "succeeded") << limited.err;
    EXPECT_FALSE(table.contains("h1")) << limited.err;
    EXPECT_FALSE(table.contains("h2")) << limited.err;
    EXPECT_TRUE(fileExists(fleet[0].varLibMorl("doc-page")));
    EXPECT_FALSE(fileExists(fleet[1].varLibMorl("doc-page")));
    EXPECT_FALSE(fileExists(fleet[2].varLibMorl("doc-page")));

    // A bad inventory is refused with its place, before any connection.
    std::string bad = files.write("bad.yaml", "hosts:\n  h0:\n    port: 0\n");
    ProcessResult refused = morl("apply", {"--hosts", bad, files / "site"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("bad.yaml:3: host h0: port: expected a port number"),
              std::string::npos)
        << refused.err;
}

// A module beside the project travels in the bundle, and each host renders it with its own
// inventory variables.
TEST_F(FleetTest, AModuleBesideTheProjectIsRenderedPerHostWithItsVariables) {
    const std::vector<int> two = {ports()[0], ports()[1]};
    for (std::size_t i = 0; i < two.size(); ++i)
        fleet[i].daemon().addScript("keep", "#!/bin/sh\nname=$(printf %s \"$2\" | tr / -)\n"
                                            "/bin/cp \"$MORL_DOCUMENT\" "
                                            "\"/var/lib/morl/doc-$name\"\n");
    std::string text = inventoryText(two, "", "");
    text.insert(text.find("  h1:"), "    vars: {greeting: ahoy}\n");
    text += "    vars: {greeting: moin}\n";
    std::string list = files.write("two.yaml", text);
    files.write("modules/motd/defaults.yaml", "greeting: hello\nwho: nobody\n");
    files.write("modules/motd/page.yaml", "kind: keep\nid: page\ntext: \"{{greeting}} {{who}}\"\n");
    files.write("site/morl.yaml",
                "modules:\n  - {name: motd, source: ../modules/motd, vars: {who: team}}\n");

    const char* expected[] = {"ahoy team", "moin team"};
    ProcessResult plan = morl("plan", {"--hosts", list, files / "site"});
    EXPECT_EQ(plan.status, 2) << plan.err;
    for (std::size_t i = 0; i < two.size(); ++i)
        EXPECT_EQ(outputOf(plan, "h" + std::to_string(i)),
                  (std::vector<std::string>{"+ create  motd/page (keep)",
                                            // The host names the module's file where the
                                            // bundle put it.
                                            "          from .morl-modules/1/page.yaml:2, "
                                            "instance motd",
                                            std::string("          text: ") + expected[i],
                                            "site: 1 to create, 0 to update, 0 to delete, 0 to "
                                            "compare, 0 triggered updates"}))
            << plan.out;

    ProcessResult r = morl("apply", {"--hosts", list, files / "site"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (std::size_t i = 0; i < two.size(); ++i) {
        SCOPED_TRACE(i);
        std::string doc = readFile(fleet[i].varLibMorl("doc-motd-page"));
        EXPECT_NE(doc.find(std::string("text: ") + expected[i] + "\n"), std::string::npos) << doc;
        EXPECT_TRUE(fileExists(fleet[i].varLibMorl("projects/site/.morl-modules/1/page.yaml")));
    }
    EXPECT_EQ(state(2, "site"), "") << "h2 is not in the inventory";
}

TEST_F(FleetTest, SerialBatchesRunInOrderAndStopAfterTooManyFailures) {
    const std::vector<std::string> names = {"h0", "h1", "h2"};
    std::string order = files / "order";
    // The first two hosts take a while: without batches the third would end first.
    for (std::size_t i = 0; i < hosts.size(); ++i)
        fleet[i].daemon().addScript(
            "mark", "#!/bin/sh\ncase $1 in create | update) ;; *) exit 0 ;; esac\n" +
                        std::string(i < 2 ? "/bin/sleep 1\n" : "") + "echo h" + std::to_string(i) +
                        " >> " + order +
                        "\nif [ -e /var/lib/morl/fail-$2 ]; then echo cannot; exit 1; fi\n");
    files.write("roll/a.yaml", "kind: mark\nid: a\n");
    std::string list = files.write("roll.yaml", inventoryText(ports(), "", ""));

    ProcessResult r = morl("apply", {"--hosts", list, "--serial", "2", files / "roll"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = linesOf(readFile(order));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "h2") << "the second batch starts once the first has ended";
    std::remove(order.c_str());

    // Both hosts of the first batch fail: more than --max-fail 1, so h2 is not run. The exit
    // status is the worst of the hosts that ran.
    std::ofstream(fleet[0].varLibMorl("fail-b")).close();
    std::ofstream(fleet[1].varLibMorl("fail-b")).close();
    files.write("roll/a.yaml", "kind: mark\nid: b\n");
    ProcessResult stopped =
        morl("apply", {"--hosts", list, "--serial", "2", "--max-fail", "1", files / "roll"});
    EXPECT_EQ(stopped.status, 1) << "not run is no interruption\n" << stopped.err;
    std::map<std::string, TableRow> table = tableOf(stopped.err, names);
    EXPECT_EQ(table["h0"].verdict, "failed") << stopped.err;
    EXPECT_EQ(table["h1"].verdict, "failed") << stopped.err;
    EXPECT_EQ(table["h2"].verdict, "not run") << stopped.err;
    EXPECT_EQ(table["h2"].reason, "not run: 2 of 3 hosts failed, more than --max-fail 1")
        << stopped.err;
    lines = linesOf(readFile(order));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"h0", "h1"})) << "h2's script never ran";
    std::remove(order.c_str());

    // One failure in the batch is not more than 1: the next batch runs.
    std::remove(fleet[1].varLibMorl("fail-b").c_str());
    ProcessResult goesOn = morl("apply", {"--hosts", list, "--serial", "2", "--max-fail", "1",
                                          "--order", "sorted", files / "roll"});
    EXPECT_EQ(goesOn.status, 1) << goesOn.err;
    table = tableOf(goesOn.err, names);
    EXPECT_EQ(table["h0"].verdict, "failed") << goesOn.err;
    EXPECT_EQ(table["h1"].verdict, "succeeded") << goesOn.err;
    EXPECT_EQ(table["h2"].verdict, "succeeded") << goesOn.err;

    // Without batches, once the failures go beyond --max-fail no further host starts.
    std::remove(order.c_str());
    ProcessResult oneByOne = morl("apply", {"--hosts", list, "--parallel", "1", "--max-fail", "0",
                                            "--order", "sorted", files / "roll"});
    EXPECT_EQ(oneByOne.status, 1) << oneByOne.err;
    table = tableOf(oneByOne.err, names);
    EXPECT_EQ(table["h0"].verdict, "failed") << oneByOne.err;
    EXPECT_EQ(table["h1"].verdict, "not run") << oneByOne.err;
    EXPECT_EQ(table["h2"].reason, "not run: 1 of 3 hosts failed, more than --max-fail 0");
    EXPECT_EQ(linesOf(readFile(order)), std::vector<std::string>{"h0"});
}

TEST_F(FleetTest, BecomeRunsMorlThroughSudoWhereARuleAllowsIt) {
    // h0 and h1 log in as a user of their own; only h0's sudoers lets it run morl as root.
    const std::string user = "morlfleet";
    for (std::size_t i : {0u, 1u}) {
        std::string sudoers = "Defaults env_reset\nDefaults secure_path=\"" + fleet[i].binDir() +
                              ":/usr/sbin:/usr/bin:/sbin:/bin\"\nroot ALL=(ALL:ALL) ALL\n";
        if (i == 0)
            sudoers += user + " ALL=(root) NOPASSWD: " + fleet[i].binDir() + "/morl\n";
        fleet[i].addUser(user, fleet.publicKey(), sudoers);
    }
    std::vector<int> two = {ports()[0], ports()[1]};
    std::string text = inventoryText(two, "", "");
    for (std::size_t at; (at = text.find("user: root")) != std::string::npos;)
        text.replace(at, 10, "user: " + user + "\n    become: true");
    std::string list = files.write("become.yaml", text);
    std::string dir = project("web");

    ProcessResult r = morl("apply", {"--hosts", list, dir});
    EXPECT_EQ(r.status, 2) << r.err; // a refused command: the worst of the two
    std::map<std::string, TableRow> table = tableOf(r.err, {"h0", "h1"});
    EXPECT_EQ(table["h0"].verdict, "succeeded") << r.err;
    EXPECT_NE(state(0, "web").find("id: a"), std::string::npos);
    EXPECT_EQ(table["h1"].verdict, "rejected") << r.err;
    EXPECT_EQ(table["h1"].reason, "sudo: a password is required") << r.err;
    EXPECT_EQ(state(1, "web"), "");
    EXPECT_NE(fleet[0].log().find("Accepted publickey for " + user), std::string::npos);

    // The same through --become, for an inventory that does not say it.
    text = inventoryText(two, "", "");
    for (std::size_t at; (at = text.find("user: root")) != std::string::npos;)
        text.replace(at, 10, "user: " + user);
    std::string plain = files.write("plain.yaml", text);
    files.write("web/c.yaml", "kind: note\nid: c\n");
    ProcessResult become = morl("apply", {"--hosts", plain, "--limit", "h0", "--become", dir});
    EXPECT_EQ(become.status, 0) << become.err;
    EXPECT_NE(state(0, "web").find("id: c"), std::string::npos);

    // Without it, the user cannot reach the daemon there: the row says what to do.
    ProcessResult plainUser = morl("apply", {"--hosts", plain, "--limit", "h0", dir});
    EXPECT_EQ(plainUser.status, 4) << plainUser.err;
    TableRow row = tableOf(plainUser.err, {"h0"})["h0"];
    EXPECT_EQ(row.verdict, "unreachable") << plainUser.err;
    EXPECT_TRUE(row.reason.ends_with("(log in as root there, or use --become)")) << plainUser.err;
}

// A hostile host: control sequences on every output, and a verdict whose message would add a
// row of its own. The terminal gets text; the host's row is built only from what is valid.
TEST_F(FleetTest, AHostsControlSequencesAndFakeRowsReachTheTerminalAsText) {
    fakeMorl(1, R"(#!/bin/sh
cat > /dev/null
printf '\033]52;c;ZWNobyBvd25lZA==\007\033]0;owned\007\033[2J clipboard\n'
printf '{"type":"line","text":"\\u001b]0;title\\u0007 \\u001b[8mhidden"}\n'
printf 'on stderr \033[2J\033]0;x\007\n' >&2
printf '{"type":"verdict","ok":true,"message":"Provisioning succeeded for web\\nroot@prod  succeeded  0 0 0 0 0 0 0  0.1","summary":{"created":0,"updated":0,"deleted":0,"unchanged":0,"repaired":0,"skipped":0,"failed":0,"unconfirmed":0}}\n'
exit 0
)");
    std::string dir = project("web");
    std::vector<std::string> rowHosts = hosts;
    rowHosts.push_back("root@prod");

    ProcessResult r = morl("apply", {"--hosts", inventory(hosts), dir});
    EXPECT_EQ(r.status, 2) << r.err; // a rejected host
    for (const std::string* text : {&r.out, &r.err}) {
        EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
        EXPECT_EQ(text->find('\x07'), std::string::npos) << *text;
    }
    std::vector<std::string> out = outputOf(r, hosts[1]);
    EXPECT_EQ(out, (std::vector<std::string>{
                       "\\x1b]52;c;ZWNobyBvd25lZA==\\x07\\x1b]0;owned\\x07\\x1b[2J clipboard",
                       "\\x1b]0;title\\x07 \\x1b[8mhidden",
                       R"({"type":"verdict","ok":true,)"
                       R"("message":"Provisioning succeeded for web\nroot@prod  succeeded  0 0 )"
                       R"(0 0 0 0 0  0.1","summary":{"created":0,"updated":0,"deleted":0,)"
                       R"("unchanged":0,"repaired":0,"skipped":0,"failed":0,"unconfirmed":0}})"}));
    EXPECT_NE(r.err.find(hosts[1] + ": on stderr \\x1b[2J\\x1b]0;x\\x07\n"), std::string::npos)
        << r.err;
    std::map<std::string, TableRow> table = tableOf(r.err, rowHosts);
    EXPECT_FALSE(table.contains("root@prod")) << r.err;
    EXPECT_EQ(table[hosts[1]].verdict, "rejected") << r.err;
    EXPECT_EQ(table[hosts[1]].reason,
              "the host sent an invalid event (verdict.message: more than one line); the run "
              "goes on at the host")
        << r.err;
    EXPECT_EQ(table[hosts[1]].counts, counts({"0", "0", "0", "0", "0", "0", "0"}));
    for (std::size_t i : {0u, 2u})
        EXPECT_EQ(table[hosts[i]].verdict, "succeeded") << r.err;

    // As JSON: valid JSON Lines, every control character escaped as JSON escapes it, and the
    // host's verdict the client's own.
    ProcessResult events = morl("apply", {"--json", "--hosts", inventory(hosts), dir});
    EXPECT_EQ(events.out.find('\x1b'), std::string::npos) << events.out;
    std::vector<json::object> verdicts;
    for (const std::string& line : linesOf(events.out)) {
        json::object event = json::parse(line).as_object();
        if (event.at("type") != "summary" && event.at("host").as_string() == hosts[1] &&
            event.at("type") == "verdict")
            verdicts.push_back(event);
    }
    ASSERT_EQ(verdicts.size(), 1u) << events.out;
    EXPECT_EQ(verdicts[0].at("ok"), false);
    EXPECT_NE(events.out.find(R"("text":"\u001b]52;c;ZWNobyBvd25lZA==\u0007)"), std::string::npos)
        << events.out;
}

// A host that writes without end: a long line is cut as the daemon cuts one, memory stays
// bounded, the host's run ends at its output limit, and the others finish.
TEST_F(FleetTest, AHostsEndlessLineIsCutAndItsOutputBounded) {
    fakeMorl(1, R"(#!/bin/sh
cat > /dev/null
head -c 70000 /dev/zero | tr '\0' x
echo
exec tr '\0' y < /dev/zero
)");
    std::string dir = project("web");
    std::string list = inventory(hosts);
    // The client's own size, when a megabyte of it goes through.
    MeasuredRun small =
        runMeasured(morlArgv("apply", {"--max-host-output", "1M", "--hosts", list, dir}));
    seen.push_back(small.result.err);
    MeasuredRun run =
        runMeasured(morlArgv("apply", {"--max-host-output", "64M", "--hosts", list, dir}));
    const ProcessResult& r = run.result;
    seen.push_back(r.err);
    EXPECT_EQ(r.status, 2) << r.err;
    std::map<std::string, TableRow> table = tableOf(r.err, hosts);
    EXPECT_EQ(table[hosts[1]].verdict, "rejected") << r.err;
    EXPECT_EQ(table[hosts[1]].reason, "more than 64 MiB of output (--max-host-output): ended "
                                      "here; not applied (ended before the run)")
        << r.err;
    for (std::size_t i : {0u, 2u})
        EXPECT_EQ(table[hosts[i]].verdict, "succeeded") << r.err;
    std::vector<std::string> out = outputOf(r, hosts[1]);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], std::string(65535, 'x'));
    EXPECT_EQ(out[1], "[morl] Line cut at 65535 bytes");
    EXPECT_EQ(out[2], std::string(65535, 'y'));
    EXPECT_EQ(out[3], "[morl] Line cut at 65535 bytes");
    // 64 MiB went through the client; it held a line's worth of them at a time.
    EXPECT_GT(small.peakKiB, 0);
    EXPECT_LT(run.peakKiB, small.peakKiB + 16 * 1024) << "peak resident sizes in KiB";
}

// Records a start, then waits until the test releases it (twenty seconds at most).
const char* slowScript = R"(#!/bin/sh
echo "$1 $2 begins"
i=0
while [ ! -e /var/lib/morl/release ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
echo "$1 $2 ends"
)";

// Time limits: a host that accepts the connection and never speaks, and a host whose run takes
// longer than the limit, are rows of their own; the others finish. ssh gives up by itself too.
TEST_F(FleetTest, AHungHostOrASlowRunTimesOutWhileTheOthersFinish) {
    HungListener hung;
    fleet[0].daemon().addScript("slow", slowScript);
    for (std::size_t i : {1u, 2u})
        fleet[i].daemon().addScript("slow", "#!/bin/sh\necho \"$1 $2\"\n");
    files.write("slow/s.yaml", "kind: slow\nid: s\n");

    // ssh's own limit (the first value given wins) ends the hung host; the others finish.
    std::vector<std::string> list = {hosts[1], hung.destination(), hosts[2]};
    ProcessResult own = morl("apply", {"--hosts", inventory(list), files / "slow"},
                             {"--ssh-option", "ConnectTimeout=3"});
    EXPECT_EQ(own.status, 4) << own.err;
    std::map<std::string, TableRow> table = tableOf(own.err, list);
    EXPECT_EQ(table[list[1]].verdict, "timed out") << own.err;
    EXPECT_NE(table[list[1]].reason.find("timed out"), std::string::npos) << own.err;
    EXPECT_LT(std::stod(table[list[1]].seconds), 6.0) << own.err;
    for (std::size_t i : {0u, 2u})
        EXPECT_EQ(table[list[i]].verdict, "succeeded") << own.err;

    // --timeout bounds each host's whole run: before its run, the job is abandoned there; once
    // its run goes on, it goes on.
    list = {hosts[0], hung.destination()};
    ProcessResult r = morl("apply", {"--timeout", "4", "--hosts", inventory(list), files / "slow"});
    EXPECT_EQ(r.status, 1) << r.err; // a run past its limit may have changed anything
    table = tableOf(r.err, list);
    EXPECT_EQ(table[list[0]].verdict, "timed out") << r.err;
    EXPECT_EQ(table[list[0]].reason, "timed out after 4 s: the run goes on at the host") << r.err;
    EXPECT_EQ(table[list[1]].verdict, "timed out") << r.err;
    EXPECT_EQ(table[list[1]].reason,
              "timed out after 4 s: not applied (the job was abandoned before the run)")
        << r.err;
    EXPECT_LT(std::stod(table[list[1]].seconds), 7.0) << r.err;
    // The run went on there, and saves its state once it ends.
    EXPECT_EQ(state(0, "slow"), "");
    std::ofstream(fleet[0].varLibMorl("release")).close();
    EXPECT_TRUE(waitFor(fleet[0].daemon().statePath("slow")));
}

// An interrupt during a serial run: hosts that finished keep their verdict and counts, a host
// still before its run abandons it, a host whose run goes on is waited for until a second
// interrupt, and hosts never started say so.
class FleetInterruptTest : public FleetTest {
protected:
    void interruptSerialRun(bool terminal) {
        HungListener hung;
        fleet[0].daemon().addScript("slow", "#!/bin/sh\necho \"$1 $2\"\n");
        fleet[1].daemon().addScript("slow", slowScript);
        files.write("roll/s.yaml", "kind: slow\nid: s\n");
        const std::string closed = SshFleet::closedDestination();
        const std::vector<std::string> list = {hosts[0], hung.destination(), hosts[1], closed};
        std::vector<std::string> argv =
            morlArgv("apply", {"--serial", "3", "--hosts", inventory(list), files / "roll"});
        const std::string done = hosts[0] + ": [morl] Provisioning succeeded for roll";
        const std::string begins = hosts[1] + ": create s begins";
        const std::string waiting =
            "morl: interrupted: no further host starts; waiting for the runs under way on " +
            hosts[1] + " to end (interrupt again to stop waiting)";
        // Host 0 has ended for the client once the client has reaped its ssh.
        auto hostZeroEnded = [&](pid_t client) {
            const std::string port = ":" + std::to_string(fleet[0].port());
            for (int i = 0; i < 2000; ++i) {
                bool running = false;
                std::ifstream children("/proc/" + std::to_string(client) + "/task/" +
                                       std::to_string(client) + "/children");
                for (pid_t child; children >> child;) {
                    std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
                    std::string line(std::istreambuf_iterator<char>(in), {});
                    running = running || line.find(port + '\0') != std::string::npos;
                }
                if (!running)
                    return true;
                ::usleep(10000);
            }
            return false;
        };
        ProcessResult r;
        if (terminal) {
            TerminalProcess process(argv);
            ASSERT_NE(process.readUntil(done).find(done), std::string::npos);
            ASSERT_NE(process.readUntil(begins).find(begins), std::string::npos);
            ASSERT_TRUE(hostZeroEnded(process.pid()));
            process.type("\x03"); // Ctrl-C
            ASSERT_NE(process.readUntil(waiting).find(waiting), std::string::npos);
            process.type("\x03");
            r = process.wait();
        } else {
            // The client leads a process group of its own, as a shell's job does; the signal
            // goes to the whole group.
            argv.insert(argv.begin(), "setsid");
            Process process(argv, {"NO_COLOR=1"});
            ASSERT_NE(process.readOutUntil(done).find(done), std::string::npos);
            ASSERT_NE(process.readOutUntil(begins).find(begins), std::string::npos);
            ASSERT_TRUE(hostZeroEnded(process.pid()));
            ::kill(-process.pid(), SIGINT);
            std::string said = process.readErrUntil(waiting);
            ASSERT_NE(said.find(waiting), std::string::npos) << said;
            ::kill(-process.pid(), SIGINT);
            r = process.wait();
        }
        seen.push_back(r.err);
        EXPECT_EQ(r.status, 130) << r.err;
        std::map<std::string, TableRow> table = tableOf(r.err, list);
        EXPECT_EQ(table[list[0]].verdict, "succeeded") << r.err;
        EXPECT_EQ(table[list[0]].counts, counts({"1", "0", "0", "0", "0", "0", "0"}));
        EXPECT_EQ(table[list[1]].verdict, "interrupted") << r.err;
        EXPECT_EQ(table[list[1]].reason, "not applied (interrupted before the run)") << r.err;
        EXPECT_EQ(table[list[2]].verdict, "interrupted") << r.err;
        EXPECT_EQ(table[list[2]].reason, "interrupted: the run goes on at the host") << r.err;
        EXPECT_EQ(table[list[3]].verdict, "not started") << r.err;
        EXPECT_EQ(table[list[3]].reason, "not started: interrupted") << r.err;
        // The run went on there, and saves its state once it ends.
        EXPECT_EQ(state(1, "roll"), "");
        std::ofstream(fleet[1].varLibMorl("release")).close();
        EXPECT_TRUE(waitFor(fleet[1].daemon().statePath("roll")));
    }
};

TEST_F(FleetInterruptTest, ASignalToTheProcessGroupLeavesRowsThatSayWhatHappened) {
    interruptSerialRun(false);
}

TEST_F(FleetInterruptTest, CtrlCOnTheTerminalLeavesRowsThatSayWhatHappened) {
    interruptSerialRun(true);
}

// A host whose key changed is its own verdict, said again after the table with the commands
// to look at it; an unknown key is unreachable, with a hint at how to get it.
TEST_F(FleetTest, AChangedHostKeyIsItsOwnVerdictAndSaidLoudly) {
    ProcessResult made =
        runProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", files / "other"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::istringstream words(readFile(files / "other.pub"));
    std::string type, key;
    words >> type >> key;
    const std::string name0 = "[127.0.0.1]:" + std::to_string(fleet[0].port());
    const std::string name1 = "[127.0.0.1]:" + std::to_string(fleet[1].port());
    std::string known = files.write("known_hosts", name0 + " " + type + " " + key + "\n" +
                                                       fleet[2].knownHostsLine());
    std::string dir = project("web");
    ProcessResult r = morl("apply", {"--hosts", inventory(hosts), dir},
                           {"--ssh-option", "UserKnownHostsFile=" + known});
    EXPECT_EQ(r.status, 4) << r.err;
    std::map<std::string, TableRow> table = tableOf(r.err, hosts);
    EXPECT_EQ(table[hosts[0]].verdict, "host key changed") << r.err;
    EXPECT_EQ(table[hosts[0]].reason,
              "the host's key is not the one known: nothing was sent (see below)");
    EXPECT_EQ(table[hosts[1]].verdict, "unreachable") << r.err;
    EXPECT_NE(table[hosts[1]].reason.find("Host key verification failed. (the host's key is not "
                                          "known: check it with the host's owner, e.g. "
                                          "ssh-keyscan -p " +
                                          std::to_string(fleet[1].port()) + " 127.0.0.1"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(table[hosts[2]].verdict, "succeeded") << r.err;
    // After the table, where it does not scroll by.
    std::size_t end = r.err.find("\n" + hosts[2] + " ");
    ASSERT_NE(end, std::string::npos);
    std::string after = r.err.substr(end);
    EXPECT_NE(after.find("morl: WARNING: THE HOST KEY OF " + hosts[0] + " HAS CHANGED\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(
        after.find("morl:   the key on record: ssh-keygen -F '" + name0 + "' -f " + known + "\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(after.find(name1), std::string::npos) << "an unknown key is no changed one";
    EXPECT_EQ(state(0, "web"), "");
}

// --failed-hosts writes the hosts that did not succeed; --limit @FILE reruns exactly them.
TEST_F(FleetTest, FailedHostsAreWrittenAndRerunExactly) {
    const std::vector<std::string> names = {"h0", "h1", "h2"};
    std::string list = files.write("site.yaml", inventoryText(ports(), "", ""));
    std::ofstream(fleet[1].varLibMorl("fail-b")).close();
    std::string dir = project("web");
    std::string failed = files / "failed";
    ProcessResult first = morl("apply", {"--hosts", list, "--failed-hosts", failed, dir});
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_EQ(readFile(failed), "h1\n");
    for (std::size_t i = 0; i < hosts.size(); ++i)
        actions(i);

    std::remove(fleet[1].varLibMorl("fail-b").c_str());
    ProcessResult again =
        morl("apply", {"--hosts", list, "--limit", "@" + failed, "--failed-hosts", failed, dir});
    EXPECT_EQ(again.status, 0) << again.err;
    std::map<std::string, TableRow> table = tableOf(again.err, names);
    EXPECT_EQ(table.size(), 1u) << again.err;
    EXPECT_EQ(table["h1"].verdict, "succeeded") << again.err;
    EXPECT_EQ(actions(0), "");
    // The failed run kept its record of a, so the rerun compares it and creates b.
    EXPECT_EQ(actions(1), "compare a\ncreate b\n");
    EXPECT_EQ(actions(2), "");
    EXPECT_EQ(readFile(failed), "") << "nothing left to retry";
}

// status, state list and abort over an inventory: the same command on every host, one table.
TEST_F(FleetTest, StatusStateListAndAbortWorkOverTheInventory) {
    const std::vector<std::string> names = {"h0", "h1", "h2"};
    std::string list = files.write("site.yaml", inventoryText(ports(), "", ""));
    std::string dir = project("web");
    ASSERT_EQ(morl("apply", {"--hosts", list, "--limit", "all", dir}).status, 0);
    EXPECT_EQ(fleet[1]
                  .daemon()
                  .curl("--data-binary 'kind: morl.internal/begin\nid: other' "
                        "http://morl/")
                  .out,
              "Provisioning started for other\n");

    ProcessResult status = morl("status", {"--hosts", list});
    EXPECT_EQ(status.status, 0) << status.err;
    std::map<std::string, TableRow> table = tableOf(status.err, names, 0);
    EXPECT_EQ(table["h0"].verdict, "idle") << status.err;
    EXPECT_EQ(table["h0"].reason, "no job is open") << status.err;
    EXPECT_EQ(table["h1"].verdict, "collecting") << status.err;
    EXPECT_TRUE(table["h1"].reason.starts_with("project other since ")) << status.err;

    ProcessResult listed = morl("state", {"--hosts", list}, {"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    table = tableOf(listed.err, names, 1);
    for (const std::string& name : names) {
        EXPECT_EQ(table[name].verdict, "listed") << listed.err;
        EXPECT_EQ(table[name].counts, counts({"1"}));
        EXPECT_EQ(table[name].reason, "web");
    }
    EXPECT_NE(listed.out.find("h2: web: 2 documents, saved "), std::string::npos) << listed.out;

    ProcessResult aborted = morl("abort", {"--hosts", list, "other"});
    EXPECT_EQ(aborted.status, 1) << aborted.err; // no job on two of them
    table = tableOf(aborted.err, names, 0);
    EXPECT_EQ(table["h1"].verdict, "aborted") << aborted.err;
    EXPECT_EQ(table["h1"].reason, "Provisioning aborted for other");
    EXPECT_EQ(table["h0"].verdict, "no job") << aborted.err;
    EXPECT_FALSE(jobOpen(1));

    ProcessResult asJson = morl("status", {"--json", "--hosts", list, "--limit", "h1"});
    EXPECT_EQ(asJson.status, 0) << asJson.err;
    EXPECT_EQ(json::parse(asJson.out).at("state"), "idle") << asJson.out;
    EXPECT_EQ(json::parse(asJson.out).at("host"), "h1") << asJson.out;
}

TEST(FleetCompletionTest, OffersTheFleetOptions) {
    const std::pair<std::string, std::string> cases[] = {
        {"morl apply --hos", "--host --hosts "},
        {"morl plan --par", "--parallel "},
        {"morl apply --ssh-option P", "Port= ProxyJump= "},
        {"morl apply --parallel ", " "},
        {"morl apply --ser", "--serial "},
        {"morl plan --bec", "--become "},
        {"morl apply --order s", "shuffle sorted "},
        {"morl inventory l", "list "},
        {"morl inventory list --l", "--limit "},
        {"morl apply --ti", "--timeout "},
        {"morl plan --fa", "--failed-hosts "},
        {"morl apply --max-h", "--max-host-output "},
        {"morl status --hos", "--host --hosts "},
        {"morl state list --bec", "--become "},
        {"morl abort --ho", "--host --hosts "},
    };
    for (const auto& [line, expected] : cases) {
        ProcessResult r = runProcess(completionCommand(line));
        EXPECT_EQ(r.out, expected) << line << "\n" << r.err;
    }
}

} // namespace
} // namespace morl::testing
