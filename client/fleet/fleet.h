#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "client/commands.h"

namespace morl::client {

// Applying (or planning) one project on many machines: the client checks the project, packs
// it into one bundle and runs `ssh HOST morl apply --bundle - ...` for each host, a few at a
// time, feeding the bundle on standard input; the remote side unpacks it under
// /var/lib/morl/projects/<project>/ and applies it there against its own daemon.

inline constexpr std::string_view projectsDirectory = "/var/lib/morl/projects";
inline constexpr int defaultParallel = 10;

struct FleetOptions {
    std::vector<std::string> hosts; // --host
    std::string hostsFile;          // --hosts
    int parallel = defaultParallel;
    std::vector<std::string> sshOptions; // NAME=VALUE, each handed to ssh as -o NAME=VALUE
    std::string limit;                   // --limit patterns
    std::string order = "inventory";     // inventory, sorted or shuffle
    std::string serial;                  // N or P%: hosts a batch holds; empty: all in one
    std::string maxFail;                 // N or P%: failed hosts after which no further host starts
    bool become = false;                 // run morl through sudo -n on every host
    int timeoutSeconds = 0;              // each host's whole run; 0: no limit
    std::string maxHostOutput = "256M";  // the most one host may write
    std::string failedHostsFile;         // where to write the hosts that did not succeed

    bool wanted() const { return !hosts.empty() || !hostsFile.empty(); }
};

// The remote side: the bundle's source ("-" for standard input, or a file) and, when given,
// its exact size in bytes.
struct BundleOptions {
    std::string source;
    std::optional<std::uint64_t> size;

    bool wanted() const { return !source.empty(); }
};

// The hosts of an inventory: one a line, "#" starting a comment, blank lines ignored. name
// is used in messages ("FILE:LINE: ...").
Result<std::vector<std::string>> parseInventory(std::string_view text, const std::string& name);

// Refuses what ssh could take for an option, or what is not one destination: an empty host,
// one that starts with "-", or one holding white space or a control character.
Result<void> checkHost(const std::string& host);

// Refuses a project id that cannot name its directory under /var/lib/morl/projects: empty,
// starting with "." (the names of directories being unpacked), with a "/" or a NUL, or too
// long for a file name.
Result<void> checkBundleProjectID(const std::string& id);

struct InventoryHost;
struct HostRun;
struct Batching;

// The hosts a run takes, selected by --limit and in --order.
Result<std::vector<InventoryHost>> fleetHosts(const FleetOptions& fleet);

// How a run takes its hosts, from the options.
Result<Batching> fleetBatching(const FleetOptions& fleet);

// The run of one host: remote is the command it runs there (through sudo when the host or the
// run says become), input its standard input, which must outlive the run.
HostRun hostRun(const FleetOptions& fleet, const InventoryHost& host,
                std::vector<std::string> remote, const std::string* input);

// The options every ssh gets unless an inventory or --ssh-option gives them first: a host
// that does not answer must not hold a run for ever.
extern const std::vector<std::string> defaultSshOptions;

// ssh's arguments for one host, its destination and the remote command last.
std::vector<std::string> sshArguments(const FleetOptions& fleet, const InventoryHost& host,
                                      const std::string& command);

// A size in bytes: digits, then K, M or G for KiB, MiB or GiB; option names the flag in errors.
Result<std::uint64_t> parseByteSize(std::string_view text, const std::string& option);

// The command a host runs: argv, through sudo -n when become (sudo refuses rather than ask
// for a password, and that refusal is the host's failure).
std::vector<std::string> remoteCommand(std::vector<std::string> argv, bool become);

// argv as one command line for the remote user's shell, every word in single quotes.
std::string remoteCommandLine(const std::vector<std::string>& argv);

int runFleetApply(const ApplyOptions& options, const FleetOptions& fleet);
int runFleetPlan(const PlanOptions& options, const FleetOptions& fleet);

// Fleet-wide looks and commands: the same command on every host, and one table.
struct StatusOptions;
int runFleetStatus(const StatusOptions& options, const FleetOptions& fleet);
int runFleetStateList(const StateOptions& options, const FleetOptions& fleet);
int runFleetAbort(const AbortOptions& options, const FleetOptions& fleet);

// The remote side.
int runBundleApply(ApplyOptions options, const BundleOptions& bundle);
int runBundlePlan(PlanOptions options, const BundleOptions& bundle);

// A plan as text, from the object that `morl plan --json` prints (defined with plan).
std::string planText(const boost::json::object& plan, bool colour);

} // namespace morl::client
