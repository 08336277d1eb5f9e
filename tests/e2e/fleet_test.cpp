// Applying one project to many machines: morl runs on the host as a user runs it, and reaches
// two or three simulated machines through real OpenSSH servers on 127.0.0.1, each in its own
// mount namespace with its own daemon, entity scripts, state and projects.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "client/fleet/bundle.h"
#include "client/project/project.h"
#include "support/completion.h"
#include "support/crafted_bundle.h"
#include "support/process.h"
#include "support/sshd_harness.h"
#include "support/temp_dir.h"

namespace morl::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Records every action in the machine's /var/lib/morl; a create or update copies the file
// the document's "source" names, as the file kind reads it, and fails for an id with a
// fail marker.
const char* noteScript = R"(#!/bin/sh
echo "$1 $2" >> /var/lib/morl/actions
echo "$1 $2"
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
            if (row.verdict == "not" || row.verdict == "no") { // "not started", "no changes"
                std::string second;
                in >> second;
                row.verdict += " " + second;
            }
            for (std::size_t i = 0; i < countColumns; ++i) {
                std::string count;
                in >> count;
                row.counts.push_back(count);
            }
            std::string seconds;
            in >> seconds;
            std::getline(in >> std::ws, row.reason);
            rows[host] = row;
        }
    }
    return rows;
}

std::vector<std::string> counts(std::initializer_list<const char*> values) {
    return {values.begin(), values.end()};
}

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

    // Runs morl on the host, as a user does, with the test's key and known hosts.
    ProcessResult morl(const std::string& command, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {MORL_BINARY, command};
        std::vector<std::string> options = fleet.morlOptions();
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = runProcess(argv, {"NO_COLOR=1"});
        seen.push_back(r.err);
        return r;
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

TEST_F(FleetTest, AFailingHostIsItsRowAndGivesTheWorstStatus) {
    std::ofstream(fleet[1].varLibMorl("fail-b")).close();
    struct Variant {
        const char* project;
        std::vector<std::string> options;
        int status;
    };
    // The failing host created a before b failed: a failure after changes. Its reply cannot
    // tell which of the two creates failed, so, as for a local apply, one is unconfirmed.
    const Variant variants[] = {{"plain", {}, 1}, {"detailed", {"--detailed-exitcodes"}, 6}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.project);
        std::vector<std::string> args = v.options;
        args.insert(args.end(), {"--hosts", inventory(hosts), project(v.project)});
        ProcessResult r = morl("apply", args);
        EXPECT_EQ(r.status, v.status) << r.err;
        std::map<std::string, TableRow> table = tableOf(r.err, hosts);
        EXPECT_EQ(table[hosts[1]].verdict, "failed") << r.err;
        EXPECT_EQ(table[hosts[1]].counts, counts({"0", "0", "0", "0", "0", "0", "1"}));
        EXPECT_NE(table[hosts[1]].reason.find("Provisioning failed"), std::string::npos) << r.err;
        EXPECT_NE(table[hosts[1]].reason.find("; 1 unconfirmed"), std::string::npos) << r.err;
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

    // As JSON Lines: every event names its host, each host ends with one verdict, and the
    // unreachable host's says why. Detailed exit codes: unreachable is 5.
    ProcessResult events = morl("apply", {"--json", "--detailed-exitcodes", "--host", list[0],
                                          "--host", list[1] + "," + list[2], dir});
    EXPECT_EQ(events.status, 5) << events.err;
    std::map<std::string, std::vector<json::object>> verdicts;
    for (const std::string& line : linesOf(events.out)) {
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

    std::vector<std::string> argv = {MORL_BINARY, "apply", "--wait=300", "--host", hosts[1]};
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
    EXPECT_NE(undefined.err.find("b.yaml:3: variable nowhere is not defined"), std::string::npos)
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
    };
    for (const auto& [line, expected] : cases) {
        ProcessResult r = runProcess(completionCommand(line));
        EXPECT_EQ(r.out, expected) << line << "\n" << r.err;
    }
}

} // namespace
} // namespace morl::testing
