/*
 * Runs an apply or a plan of one project on many hosts through ssh, and builds the command lines
 * that go there. prepare() does the local work first: it picks the hosts, reads the batching
 * options and packs the bundles, so that a mistake in the project stops the run before ssh starts.
 * hostRuns() then makes HostRun values that point into Prepared::bundles, so Prepared must stay
 * alive, and that vector unchanged, until runBatches() returns. A handler collects the outcomes,
 * from which the table, the file of failed hosts and the exit status are made.
 */
#include "fleet.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>

#include "base/fd.h"
#include "base/syserror.h"
#include "bundle.h"
#include "client/output.h"
#include "documents/yaml/emitter.h"
#include "fleet_output.h"
#include "fleet_run.h"
#include "fleet_status.h"
#include "inventory.h"
#include "selection.h"

namespace morl::client {

namespace {

// One host of a run: its inventory entry and the bundle it receives.
struct PreparedHost {
    InventoryHost host;
    // An index into Prepared::bundles, not a pointer: that vector still grows while hosts are
    // added, and growing it may move the strings.
    std::size_t bundle = 0;
};

struct Prepared {
    Project project;
    std::vector<std::string> documents;
    std::vector<std::string> bundles; // one for each set of inventory variables
    std::vector<PreparedHost> hosts;  // in the order the run takes them
    Batching batching;
};

// Says text line by line. A newline at the end adds no empty line: "a\nb\n" gives "a" and "b", and
// an empty text says nothing. Without a newline substr() takes the whole rest and remove_prefix()
// ends the loop.
void sayLines(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        say(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

// Checks everything locally, as a local apply does, and packs the bundles: one for each set
// of inventory variables, read and checked with them. On a failure says why (nothing has been
// sent anywhere).
std::optional<Prepared> prepare(const ProjectArgs& args, const FleetOptions& fleet,
                                const char* sentNothing) {
    Result<std::vector<InventoryHost>> hosts = fleetHosts(fleet);
    if (!hosts) {
        say(hosts.error().text);
        return std::nullopt;
    }
    Prepared prepared;
    Result<Batching> batching = fleetBatching(fleet);
    if (!batching) {
        say(batching.error().text);
        return std::nullopt;
    }
    prepared.batching = batching.value();
    // The error_code overload makes a path that is missing or cannot be looked at count as no
    // directory, where the other one would throw.
    bool oneDirectory = false;
    if (args.paths.size() == 1) {
        std::error_code ignored;
        oneDirectory = std::filesystem::is_directory(args.paths.front(), ignored);
    }
    if (!args.pwd && !oneDirectory) {
        say("a fleet apply sends the project directory: give one directory, or --pwd DIR");
        return std::nullopt;
    }
    Result<Project> collected = collectProject(args);
    if (!collected) {
        say(collected.error().text);
        return std::nullopt;
    }
    if (Result<void> checked = checkBundleProjectID(collected.value().id); !checked) {
        say(checked.error().text);
        return std::nullopt;
    }
    // Hosts with the same inventory variables share one reading of the project and one bundle.
    std::map<std::string, std::size_t> bundleOf;
    for (InventoryHost& host : hosts.value()) {
        std::string key;
        // The key is the text of the layers in their order. The "---" before each one keeps the
        // borders visible: layers {a: 1} and {b: 2} give another key than one layer holding both.
        // Hosts without layers share the empty key.
        for (const yaml::Mapping& layer : host.layers) {
            key += "---\n";
            yaml::appendEntries(key, layer, 0);
        }
        // The index offered is the place the next bundle will take; for a known key try_emplace()
        // ignores it and found keeps the old one. Hosts with the keys x, y, x get the bundles 0,
        // 1, 0. This holds because a fresh key either reaches the push_back() below or ends
        // prepare().
        auto [found, fresh] = bundleOf.try_emplace(key, prepared.bundles.size());
        if (fresh) {
            Project project = collected.value();
            project.variables.inventory = host.layers;
            if (Result<void> read = readProject(project); !read) {
                if (!host.layers.empty())
                    say("with the inventory variables of host " + host.name + ":");
                sayLines(read.error().text);
                say(sentNothing);
                return std::nullopt;
            }
            Result<BundleContents> contents = bundleFiles(project);
            if (!contents) {
                say(contents.error().text);
                say(sentNothing);
                return std::nullopt;
            }
            Result<std::string> bundle = writeBundle(contents.value().files);
            if (!bundle) {
                say(bundle.error().text);
                say(sentNothing);
                return std::nullopt;
            }
            // Tested before the push_back() below, so it holds for the first bundle alone; its id
            // and documents serve the command lines of all hosts.
            if (prepared.bundles.empty()) {
                prepared.documents = std::move(contents.value().documents);
                prepared.project = std::move(project);
            }
            prepared.bundles.push_back(std::move(bundle).value());
        }
        prepared.hosts.push_back(PreparedHost{std::move(host), found->second});
    }
    return prepared;
}

// The runs of the prepared hosts, each with its ssh command line; remote makes the remote
// command for a bundle's size.
template <class Remote>
std::vector<HostRun> hostRuns(const Prepared& prepared, const FleetOptions& fleet, Remote remote) {
    std::vector<HostRun> runs;
    for (const PreparedHost& host : prepared.hosts) {
        const std::string& bundle = prepared.bundles[host.bundle];
        // The size given to remote() is that of the very string the run will feed to ssh, so the
        // two agree.
        runs.push_back(hostRun(fleet, host.host, remote(bundle.size()), &bundle));
    }
    return runs;
}

// After the table: the warnings that must not scroll by, and the file of the hosts that did
// not succeed (success: the verdicts that count as such).
void finish(const FleetOptions& fleet, const std::vector<HostRun>& hosts,
            const std::vector<Row>& rows, std::initializer_list<std::string_view> success) {
    warnChangedKeys(hosts);
    if (fleet.failedHostsFile.empty())
        return;
    // Built from the rows, one host name a line. The file is opened even when the text is empty:
    // O_TRUNC then clears the names an earlier run left there.
    std::string text;
    for (const Row& row : rows)
        if (std::find(success.begin(), success.end(), row.verdict) == success.end())
            text += row.host + "\n";
    Fd fd(::open(fleet.failedHostsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // errno is read right after the failed open(), before another call can change it. A failure to
    // write is said but leaves the exit status as it is.
    int err = fd.valid() ? writeAll(fd.get(), text) : errno;
    if (err != 0)
        say(systemError("write", fleet.failedHostsFile, err).text);
}

} // namespace

Result<std::vector<InventoryHost>> fleetHosts(const FleetOptions& fleet) {
    Result<Inventory> inventory = loadInventory(fleet);
    if (!inventory)
        return inventory.error();
    Result<std::vector<std::size_t>> taken = selectHosts(inventory.value(), fleet.limit);
    if (!taken)
        return taken.error();
    Result<HostOrder> order = parseOrder(fleet.order);
    if (!order)
        return order.error();
    orderHosts(taken.value(), inventory.value(), order.value());
    std::vector<InventoryHost> hosts;
    // Entries are moved out, so an index must not occur twice in taken: the second would find an
    // emptied host.
    for (std::size_t i : taken.value())
        hosts.push_back(std::move(inventory.value()[i]));
    return hosts;
}

// Empty serial and maxFail leave Batching's own defaults in place, while maxHostOutput is parsed
// in every case, so an empty one is an error.
Result<Batching> fleetBatching(const FleetOptions& fleet) {
    Batching batching;
    batching.parallel = fleet.parallel;
    batching.timeoutSeconds = fleet.timeoutSeconds;
    if (!fleet.serial.empty()) {
        Result<HostAmount> serial = parseAmount(fleet.serial, "--serial", 1);
        if (!serial)
            return serial.error();
        batching.serial = serial.value();
    }
    if (!fleet.maxFail.empty()) {
        Result<HostAmount> maxFail = parseAmount(fleet.maxFail, "--max-fail", 0);
        if (!maxFail)
            return maxFail.error();
        batching.maxFail = maxFail.value();
        batching.maxFailText = fleet.maxFail;
    }
    Result<std::uint64_t> maxOutput = parseByteSize(fleet.maxHostOutput, "--max-host-output");
    if (!maxOutput)
        return maxOutput.error();
    batching.maxHostOutput = maxOutput.value();
    return batching;
}

// The order of the calls matters: remoteCommand() puts sudo in front as words of its own,
// remoteCommandLine() quotes them, and ssh gets the result as one argument. With become, {"morl",
// "status"} turns into 'sudo' '-n' 'morl' 'status'.
HostRun hostRun(const FleetOptions& fleet, const InventoryHost& host,
                std::vector<std::string> remote, const std::string* input) {
    HostRun run;
    run.host = host.name;
    run.bundle = input;
    run.become = fleet.become || host.become;
    run.argv =
        sshArguments(fleet, host, remoteCommandLine(remoteCommand(std::move(remote), run.become)));
    return run;
}

// With these ssh gives up connecting after 10 seconds, and drops a connection that has been silent
// for about 45 seconds (3 unanswered probes, 15 seconds apart).
const std::vector<std::string> defaultSshOptions = {"ConnectTimeout=10", "ServerAliveInterval=15",
                                                    "ServerAliveCountMax=3"};

// Never a password prompt, no pseudo-terminal (the bundle is binary: no escape character
// either), nothing forwarded that the command does not need. The host's own settings go
// before the run's, and the defaults last: ssh keeps the first value of an option.
std::vector<std::string> sshArguments(const FleetOptions& fleet, const InventoryHost& host,
                                      const std::string& command) {
    // BatchMode stands first, so no later option can bring the password prompt back.
    std::vector<std::string> argv = {"ssh", "-T", "-a", "-x", "-e", "none", "-o", "BatchMode=yes"};
    if (host.user)
        argv.insert(argv.end(), {"-o", "User=" + *host.user});
    if (host.port)
        argv.insert(argv.end(), {"-o", "Port=" + std::to_string(*host.port)});
    // A host with ConnectTimeout=3 here gets 3, since the run's value and the default of 10 come
    // later. User and Port from the entry stand before these and win in the same way.
    for (const std::string& option : host.sshOptions)
        argv.insert(argv.end(), {"-o", option});
    for (const std::string& option : fleet.sshOptions)
        argv.insert(argv.end(), {"-o", option});
    for (const std::string& option : defaultSshOptions)
        argv.insert(argv.end(), {"-o", option});
    argv.push_back("--");
    argv.push_back(host.address);
    argv.push_back(command);
    return argv;
}

// Reads "256M" as 256 times 2^20, which is 268435456; digits without a letter are bytes. An
// unknown letter stays in digits and makes the parse stop early, so "64KB" is refused.
Result<std::uint64_t> parseByteSize(std::string_view text, const std::string& option) {
    std::string_view digits = text;
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K':
        case 'k':
            unit = 1ull << 10;
            break;
        case 'M':
        case 'm':
            unit = 1ull << 20;
            break;
        case 'G':
        case 'g':
            unit = 1ull << 30;
            break;
        }
        if (unit != 1)
            digits.remove_suffix(1);
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The upper bound is tested by division, so that value * unit cannot overflow when it is
    // computed: with G the limit is 2^40 / 2^30 = 1024. The lower bound refuses 32K, which is
    // 32768 and below 65536.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        value > (1ull << 40) / unit || value * unit < (64ull << 10))
        return Error{option + " " + std::string(text) +
                     ": expected a size from 64K to 1024G (digits, then K, M or G)"};
    return value * unit;
}

Result<std::vector<std::string>> parseInventory(std::string_view text, const std::string& name) {
    std::vector<std::string> hosts;
    unsigned number = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before blank lines are skipped, so that messages name the line as an editor
        // shows it.
        ++number;
        // Without a "#" find() gives npos and the line stays whole. "web1 # spare" becomes "web1 "
        // here and "web1" after the trimming below, which also takes the "\r" of a CRLF file.
        line = line.substr(0, line.find('#'));
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos)
            continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        std::string where = name + ":" + std::to_string(number) + ": ";
        if (line.find_first_of(" \t") != std::string_view::npos)
            return Error{where + "one host a line"};
        std::string host(line);
        if (Result<void> r = checkHost(host); !r)
            return Error{where + r.error().text};
        hosts.push_back(std::move(host));
    }
    return hosts;
}

Result<void> checkHost(const std::string& host) {
    if (host.empty())
        return Error{"an empty host"};
    if (host.front() == '-')
        return Error{"host " + host + ": a host must not start with \"-\""};
    // The cast lets bytes from 0x80 on pass, as in UTF-8 names: as a signed char they would be
    // negative and so below 0x20.
    for (char c : host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return Error{"host " + host + ": holds white space or a control character"};
    return {};
}

Result<void> checkBundleProjectID(const std::string& id) {
    std::string where = "project id " + id + ": ";
    if (id.empty())
        return Error{"the project id must not be empty"};
    if (id.front() == '.')
        return Error{where + "must not start with \".\" to name a directory of its own"};
    if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
        return Error{where + "must not hold \"/\" or a NUL to name a directory of its own"};
    if (id.size() > 200)
        return Error{where + "too long to name a directory of its own"};
    return {};
}

std::vector<std::string> remoteCommand(std::vector<std::string> argv, bool become) {
    if (become)
        argv.insert(argv.begin(), {"sudo", "-n"});
    return argv;
}

// Inside single quotes a shell expands nothing, and a quote itself cannot stand there: it is
// written as '\'' (close, escaped quote, open again), so it's becomes 'it'\''s'. An empty argument
// becomes '' and keeps its place.
std::string remoteCommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty())
            line += ' ';
        line += '\'';
        for (char c : arg)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

int runFleetApply(const ApplyOptions& options, const FleetOptions& fleet) {
    ExitCodes codes{options.detailedExitCodes};
    std::optional<Prepared> prepared = prepare(options.project, fleet, "nothing was sent");
    if (!prepared)
        return codes.input();
    std::vector<HostRun> hosts = hostRuns(*prepared, fleet, [&](std::size_t size) {
        std::vector<std::string> remote = {"morl",          "apply",
                                           "--bundle",      "-",
                                           "--bundle-size", std::to_string(size),
                                           "--project",     prepared->project.id,
                                           "--json",        "--detailed-exitcodes"};
        if (options.quiet)
            remote.push_back("--quiet");
        if (options.waitSeconds > 0)
            remote.push_back("--wait=" + std::to_string(options.waitSeconds));
        // Documents follow "--", so that one whose name starts with a dash is not read as an
        // option.
        remote.push_back("--");
        remote.insert(remote.end(), prepared->documents.begin(), prepared->documents.end());
        return remote;
    });
    ApplyHandler handler(options, hosts.size());
    Result<int> signal =
        runBatches(hosts, prepared->batching, handler, applyCountNames.size(), options.json);
    if (!signal) {
        say(signal.error().text);
        return codes.unreachable();
    }
    std::vector<Row> rows = handler.rows(hosts);
    printTable(applyCountNames, rows, "VERDICT");
    finish(fleet, hosts, rows, {"succeeded"});
    HostOutcome worst = worstOutcome(handler.outcomes());
    // A host can be interrupted without this client having caught a signal; the value is then 0
    // and the status comes from the outcome alone.
    if (worst == HostOutcome::interrupted && signal.value() != 0)
        return ExitCodes::interrupted(signal.value());
    return outcomeStatus(worst, codes);
}

// Goes the way of runFleetApply(), but failures to prepare or to run both give 1, and the remote
// command gets neither --quiet nor --wait.
int runFleetPlan(const PlanOptions& options, const FleetOptions& fleet) {
    std::optional<Prepared> prepared = prepare(options.project, fleet, "nothing was sent");
    if (!prepared)
        return 1;
    std::vector<HostRun> hosts = hostRuns(*prepared, fleet, [&](std::size_t size) {
        std::vector<std::string> remote = {"morl",          "plan",
                                           "--bundle",      "-",
                                           "--bundle-size", std::to_string(size),
                                           "--project",     prepared->project.id,
                                           "--json",        "--"};
        remote.insert(remote.end(), prepared->documents.begin(), prepared->documents.end());
        return remote;
    });
    PlanHandler handler(options, hosts.size());
    // A plan is one object on one line, documents and all: bounded by the host's output limit
    // alone.
    prepared->batching.maxOutLine = prepared->batching.maxHostOutput;
    Result<int> signal =
        runBatches(hosts, prepared->batching, handler, planCountNames.size(), options.json);
    if (!signal) {
        say(signal.error().text);
        return 1;
    }
    std::vector<Row> rows = handler.rows(hosts);
    printTable(planCountNames, rows, "PLAN");
    finish(fleet, hosts, rows, {"changes", "no changes"});
    return handler.status(signal.value());
}

} // namespace morl::client
