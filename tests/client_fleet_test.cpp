// The fleet's pieces that decide alone: the inventory, the remote command line, and how the
// hosts' outcomes make one exit status.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "client/fleet/fleet.h"
#include "client/fleet/fleet_output.h"
#include "client/fleet/fleet_run.h"
#include "client/fleet/fleet_status.h"
#include "client/fleet/inventory.h"
#include "support/process.h"

namespace morl::client {
namespace {

// Checks the fleet client's decisions on plain values, without connecting to a host. On the way
// out, inventory text becomes a list of hosts, and sshArguments and remoteCommandLine build what
// ssh is given. On the way back, checkEvent and checkPlan judge the JSON a host sent, while
// SshDiagnosis collects ssh's error lines for sshEnding to explain a connection that failed.
// Finally applyOutcome turns a remote status into a HostOutcome, worstOutcome picks one for the
// fleet, and outcomeStatus makes it the exit status.
TEST(InventoryTest, HostsCommentsAndErrors) {
    struct Case {
        const char* text;
        std::vector<std::string> hosts;
        // Empty when the text must parse; otherwise the start of the message.
        std::string error;
    };
    // Comments, blank lines, indentation and a carriage return before the line end fall away, but
    // white space inside a host is an error, as the line may hold one host only. A leading "-" is
    // refused because ssh could take such a host for an option. The control character's literal is
    // split in two because a hex escape would swallow the "2" after it.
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
        // "hosts" is the file name put in front of the messages, so a mistake in the second line
        // begins with "hosts:2:".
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
    // printf repeats its format for each operand and writes a zero byte after it. An argument
    // cannot contain that byte, so the output shows exactly where words begin and end, which a
    // newline could not do with "new\nline" among the words.
    std::vector<std::string> argv = {"printf", "%s\\0"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string line = remoteCommandLine(argv);
    std::string expected;
    // The empty word leaves a zero byte of its own, so losing it would shorten the output and be
    // noticed.
    for (const std::string& word : words)
        expected += word + '\0';
    // ssh passes the command as one string to the login shell at the host, which parses it again;
    // running the line with -c does the same here.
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
    // Severity does not follow the numbers. From mild to worst, the rows give the detailed
    // statuses 0, 2, 3, 5, 1, 4, 6, 130, with 127 and 255 counting as 5. So {5, 1} ends in 1 and
    // {1, 4} in 4. The plain status is coarser: {0, 2} gives 0 because a successful change is no
    // failure, and a fleet without hosts gives 0 as well.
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
        // The statuses are joined into the trace because the cases have no names, so a failure
        // shows which row it belongs to.
        for (int status : c.remote) {
            outcomes.push_back(applyOutcome(status, false));
            trace += std::to_string(status) + " ";
        }
        SCOPED_TRACE(trace);
        HostOutcome worst = worstOutcome(outcomes);
        // The same outcome is turned into both kinds of status, so the choice of exit codes
        // affects only the number and not which host counts as worst.
        EXPECT_EQ(outcomeStatus(worst, ExitCodes{false}), c.plain);
        EXPECT_EQ(outcomeStatus(worst, ExitCodes{true}), c.detailed);
    }
    // An interruption outweighs the remote status, even a 0.
    EXPECT_EQ(applyOutcome(0, true), HostOutcome::interrupted);
    // A host past its limit whose run goes on may have changed anything; one stopped before
    // its run, or whose key changed, was left as it was.
    const ExitCodes detailed{true};
    EXPECT_EQ(outcomeStatus(worstOutcome({HostOutcome::changed, HostOutcome::timedOutRunning,
                                          HostOutcome::rejected}),
                            detailed),
              6);
    // Stopping before the run gives 5, where the same limit passed during a run gives 6 above.
    EXPECT_EQ(outcomeStatus(worstOutcome({HostOutcome::busy, HostOutcome::timedOut}), detailed), 5);
    EXPECT_EQ(outcomeStatus(worstOutcome({HostOutcome::unreachable, HostOutcome::hostKeyChanged}),
                            ExitCodes{false}),
              4);
}

TEST(OutcomeTest, ProjectIdsThatCannotNameADirectory) {
    // A dot is allowed inside an id, only not at its start.
    for (const char* id : {"web", "it's web", "web.old", "w"})
        EXPECT_TRUE(checkBundleProjectID(id)) << id;
    // The id becomes one directory name, so "", ".", ".." and a slash cannot stand. The elements
    // are std::string because a C string would end at the zero byte of "a\0b"; the length 3 keeps
    // it. The last id is refused for its 201 characters.
    for (std::string id :
         {std::string(""), std::string("."), std::string(".."), std::string(".web.Ab12Cd"),
          std::string("a/b"), std::string("a\0b", 3), std::string(201, 'x')})
        EXPECT_FALSE(checkBundleProjectID(id)) << id;
}

// What a host sends is checked before a row is built from it.
TEST(HostEventTest, OnlyWellFormedEventsAreTaken) {
    // A complete, valid summary, so that a verdict using it can be refused only for the field its
    // case is about.
    const std::string counts = R"("summary":{"created":1,"updated":0,"deleted":0,"unchanged":2,)"
                               R"("repaired":0,"skipped":0,"failed":0,"unconfirmed":0})";
    struct Case {
        std::string event;
        std::string error; // empty: taken
    };
    // Types and fields this client does not know are let through, so a newer morl can report to an
    // older client, but their values still have to keep to one line, a limited depth and numbers
    // not below 0. A fraction is fine for seconds and wrong for a count: 0.25 is taken, 1.5 is
    // not. The text of a "line" event may hold an escape character. Each \n in these raw strings
    // is JSON's escape and becomes a real line break when parsed.
    const Case cases[] = {
        {R"({"type":"verdict","ok":true,"message":"Provisioning succeeded for web",)" + counts +
             "}",
         ""},
        {R"({"type":"line","text":"create a \u001b[2J"})", ""},
        {R"({"type":"running","project":"web"})", ""},
        {R"({"type":"failed","candidates":["a","b"],"fatal":true})", ""},
        {R"({"type":"failed","id":"a","kind":"file","fatal":true})", ""},
        {R"({"type":"created","id":"a","kind":"file","seconds":0.25})", ""}, // a newer morl's
        {R"({"type":"verdict","ok":true,"message":"ok\nroot@prod  succeeded",)" + counts + "}",
         "verdict.message: more than one line"},
        {R"({"type":"verdict","ok":true,"message":"ok\rfake",)" + counts + "}",
         "verdict.message: more than one line"},
        {R"({"type":"verdict","ok":"yes","message":"m",)" + counts + "}", "verdict: ok: not true"},
        {R"({"type":"verdict","ok":true,"message":"m"})", "verdict: summary: missing"},
        {R"({"type":"verdict","ok":true,"message":"m","summary":{"created":-1}})",
         "verdict.summary.created: not a count"},
        {R"({"type":"verdict","ok":true,"message":"m","summary":{"created":1.5}})",
         "verdict: summary.created: not a count"},
        {R"({"type":"verdict","ok":true,"message":"m","summary":{"created":99999999999}})",
         "verdict.summary.created: too large"},
        {R"({"type":"verdict","ok":true,"message":"m","summary":{"created":"3"}})",
         "verdict: summary.created: not a count"},
        {R"({"type":"line","text":["a"]})", "line: text: not a text"},
        {R"({"type":"line"})", "line: text: missing"},
        {R"({"type":"unchanged","id":"a\nb"})", "unchanged.id: more than one line"},
        {R"({"text":"x"})", "an event without a type"},
        {R"({"type":"a\nb"})", "an event of an impossible type"},
        {R"({"type":"new","deep":[[[[[[["x"]]]]]]]})", "nested too deep"},
        {R"({"type":"new","note":"two\nlines"})", "new.note: more than one line"},
        {R"({"type":"new","seconds":-0.5})", "new.seconds: not a count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        // The text is parsed first and must be an object, or Boost.JSON throws; checkEvent
        // therefore sees well-formed JSON and judges only its content.
        Result<void> checked = checkEvent(boost::json::parse(c.event).as_object());
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().text;
        } else {
            ASSERT_FALSE(checked);
            EXPECT_NE(checked.error().text.find(c.error), std::string::npos)
                << checked.error().text;
        }
    }

    // A plan that passes as it stands. Its "old" and "document" values span several lines, which
    // is allowed there though not in an id, and "new" may be null.
    const std::string plan =
        R"({"project":"web","stateFile":"/var/lib/morl/state/x/web.yaml","firstJob":false,)"
        R"("steps":[{"action":"update","kind":"file","id":"motd","reason":"changed",)"
        R"("changes":[{"field":"content","old":"content: |\n    a\n","new":null}],)"
        R"("document":"kind: file\nid: motd\n"}],)"
        R"("counts":{"create":0,"update":1,"delete":0,"compare":0,"trigger":0},"changes":true})";
    EXPECT_TRUE(checkPlan(boost::json::parse(plan).as_object()));
    // Each pair breaks one thing in the good plan. The id with a line break would otherwise show
    // up as a further step in the printed plan. Its raw string needs the delimiter x because the
    // text itself contains a parenthesis followed by a quote, which would end a plain one.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {R"("id":"motd")", R"x("id":"motd\n+ create  evil (file)")x"},
             {R"("update":1)", R"("update":-1)"},
             {R"("field":"content")", R"("field":7)"},
             {R"("create":0)", R"("create":"0")"}}) {
        std::string bad = plan;
        // The text to replace must occur in the plan: if find fails, replace throws instead of
        // testing an unchanged plan.
        bad.replace(bad.find(from), from.size(), to);
        SCOPED_TRACE(bad);
        EXPECT_FALSE(checkPlan(boost::json::parse(bad).as_object()));
    }
}

TEST(SshDiagnosisTest, HostKeysAndTimeoutsAreToldApart) {
    struct Case {
        std::vector<std::string> lines;
        bool changed, unknown, timedOut;
        std::string host, file;
    };
    // "Host key verification failed." ends both the changed and the unknown case, so the decision
    // rests on the lines before it. The host keeps its brackets and port as ssh wrote them, while
    // the file loses the ":3" that gives the line within it. A refused connection sets none of the
    // flags.
    const Case cases[] = {
        {{"@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@",
          "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @",
          "Offending ED25519 key in /root/.ssh/known_hosts:3",
          "Host key for [10.0.0.5]:2222 has changed and you have requested strict checking.",
          "Host key verification failed."},
         true,
         false,
         false,
         "[10.0.0.5]:2222",
         "/root/.ssh/known_hosts"},
        {{"No ED25519 host key is known for web1 and you have requested strict checking.",
          "Host key verification failed."},
         false,
         true,
         false,
         "web1",
         ""},
        {{"Connection timed out during banner exchange",
          "Connection to 127.0.0.1 port 2222 timed out"},
         false,
         false,
         true,
         "",
         ""},
        {{"ssh: connect to host db1 port 22: Connection refused"}, false, false, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        // A diagnosis builds up over the lines given to note, so each case needs a new one.
        SshDiagnosis d;
        for (const std::string& line : c.lines)
            d.note(line);
        EXPECT_EQ(d.keyChanged, c.changed);
        EXPECT_EQ(d.keyUnknown, c.unknown);
        EXPECT_EQ(d.timedOut, c.timedOut);
        EXPECT_EQ(d.keyHost, c.host);
        EXPECT_EQ(d.knownHostsFile, c.file);
    }
}

// What the table says of a host whose remote side could not answer for itself.
TEST(SshEndingTest, EachRowSaysWhatBecameOfTheRun) {
    struct Case {
        const char* what;
        HostRun::Stop stop;
        int status;
        bool runGoesOn;
        std::vector<std::string> errors; // ssh's standard error
        // Without a value, sshEnding has nothing to add and the remote morl's own status stands.
        std::optional<HostOutcome> outcome;
        std::string verdict, reason;
    };
    // Status 255 is ssh's own, so the rows that have it need an explanation; status 1 in the last
    // row came from the remote side. Whether the run goes on changes the outcome at the time
    // limit, from timedOut to timedOutRunning, but for an interruption or a dropped connection it
    // changes only the reason.
    const Case cases[] = {
        {"interrupted before the run",
         HostRun::Stop::interrupted,
         255,
         false,
         {},
         HostOutcome::interrupted,
         "interrupted",
         "not applied (interrupted before the run)"},
        {"interrupted during the run",
         HostRun::Stop::interrupted,
         255,
         true,
         {},
         HostOutcome::interrupted,
         "interrupted",
         "interrupted: the run goes on at the host"},
        {"past the limit before the run",
         HostRun::Stop::timedOut,
         255,
         false,
         {},
         HostOutcome::timedOut,
         "timed out",
         "stopped: not applied (the job was abandoned before the run)"},
        {"past the limit during the run",
         HostRun::Stop::timedOut,
         255,
         true,
         {},
         HostOutcome::timedOutRunning,
         "timed out",
         "stopped: the run goes on at the host"},
        {"a connection that drops during the run",
         HostRun::Stop::none,
         255,
         true,
         {"Connection to web1 closed by remote host."},
         HostOutcome::unreachable,
         "unreachable",
         "Connection to web1 closed by remote host.; the connection dropped: the run goes on at "
         "the host"},
        {"ssh's own time limit",
         HostRun::Stop::none,
         255,
         false,
         {"Connection timed out during banner exchange"},
         HostOutcome::timedOut,
         "timed out",
         "Connection timed out during banner exchange"},
        {"a changed key",
         HostRun::Stop::none,
         255,
         false,
         {"Host key for web1 has changed and you have requested strict checking.",
          "Host key verification failed."},
         HostOutcome::hostKeyChanged,
         "host key changed",
         "the host's key is not the one known: nothing was sent (see below)"},
        {"the remote side's own status", HostRun::Stop::none, 1, true, {}, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostRun host;
        host.begun = true;
        host.stop = c.stop;
        // This text opens the reason in the rows past the limit; the interrupted rows do not use
        // it.
        host.stopText = "stopped";
        host.status = c.status;
        host.runGoesOn = c.runGoesOn;
        for (const std::string& line : c.errors) {
            // lastError keeps only the latest line, while the diagnosis sees them in turn. For the
            // changed key the last line is the general failure, and the reason has to come from
            // the diagnosis.
            host.lastError = line;
            host.ssh.note(line);
        }
        std::optional<SshEnding> ending = sshEnding(host, false);
        // Checked with ASSERT because the lines below read both optionals.
        ASSERT_EQ(ending.has_value(), c.outcome.has_value());
        if (!ending)
            continue;
        EXPECT_EQ(ending->outcome, *c.outcome);
        EXPECT_EQ(ending->verdict, c.verdict);
        EXPECT_EQ(ending->reason, c.reason);
    }
}

TEST(SshArgumentsTest, TimeLimitsByDefaultAndTheInventoryFirst) {
    FleetOptions fleet;
    // The run's options set ServerAliveInterval and the host's set ConnectTimeout, so each
    // overrides a different default.
    fleet.sshOptions = {"ServerAliveInterval=5"};
    InventoryHost host{"web1", "10.0.0.5", std::string("deploy"), 2222, false, {"ConnectTimeout=3"},
                       {},     {}};
    std::vector<std::string> argv = sshArguments(fleet, host, "morl status");
    // The limits in force are 3 seconds to connect, from the host, an interval of 5 from the run,
    // and a count of 3 from the defaults. BatchMode keeps ssh from waiting for a password. "--"
    // ends the options, so the address after it cannot be read as one. The inventory's name web1
    // does not appear, and the remote command stays a single word.
    const std::vector<std::string> expected = {"ssh",        "-T",
                                               "-a",         "-x",
                                               "-e",         "none",
                                               "-o",         "BatchMode=yes",
                                               "-o",         "User=deploy",
                                               "-o",         "Port=2222",
                                               "-o",         "ConnectTimeout=3",
                                               "-o",         "ServerAliveInterval=5",
                                               "-o",         "ConnectTimeout=10",
                                               "-o",         "ServerAliveInterval=15",
                                               "-o",         "ServerAliveCountMax=3",
                                               "--",         "10.0.0.5",
                                               "morl status"};
    // ssh keeps the first value of each option: the host's, then the run's, then the defaults.
    EXPECT_EQ(argv, expected);

    struct Size {
        const char* text;
        std::uint64_t bytes;
    };
    // The suffixes are powers of 1024 in either case: 64K is 65536 bytes. A number without a
    // suffix counts bytes.
    for (const Size& size : {Size{"256M", 256ull << 20}, Size{"64K", 64ull << 10},
                             Size{"1g", 1ull << 30}, Size{"100000", 100000}})
        EXPECT_EQ(parseByteSize(size.text, "--max-host-output").value(), size.bytes) << size.text;
    // A suffix needs digits before it, T is not known, and signs and spaces are refused. "2000G"
    // would fit in 64 bits and "12" is a proper number, yet both are refused, so the size itself
    // is limited at both ends.
    for (const char* bad : {"", "M", "12", "1T", "-5M", "5 M", "2000G"})
        EXPECT_FALSE(parseByteSize(bad, "--max-host-output")) << bad;
}

} // namespace
} // namespace morl::client
