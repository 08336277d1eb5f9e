#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "documents/yaml/value.h"

namespace morl::client {

struct FleetOptions;

// The machines of a fleet run. A hosts file is either the plain list (one host a line) or,
// named *.yaml or *.yml, an inventory:
//
//   hosts:                      # every host, in the order runs take them
//     web1:
//       address: 10.0.0.5       # where ssh connects (default: the name)
//       user: deploy            # the login (default: ssh's own)
//       port: 2222
//       become: true            # run morl through sudo -n
//       ssh-options: [ConnectTimeout=5]
//       vars: {role: web}
//     db1:
//   groups:
//     web:
//       hosts: [web1]
//       children: [canary]      # groups whose hosts belong to this one too
//       vars: {tier: front}     # and user, port, become, ssh-options for its hosts
//
// A host's settings and variables come from its groups, least specific first (a group before
// its children, then in the order the file defines them), and last from the host itself.

struct InventoryHost {
    std::string name;    // what --limit and the table know it by
    std::string address; // ssh's destination
    std::optional<std::string> user;
    std::optional<int> port;
    bool become = false;
    std::vector<std::string> sshOptions; // NAME=VALUE, most specific first: ssh keeps the first
    std::vector<std::string> groups;     // every group it is in, least specific first
    std::vector<yaml::Mapping> layers;   // its groups' variables, then its own
};

using Inventory = std::vector<InventoryHost>;

// Whether a hosts file is read as an inventory (by its name).
bool isYamlInventory(std::string_view path);

// Reads an inventory; errors say "name:line: ..." (or line and column for YAML syntax).
Result<Inventory> parseInventoryYaml(std::string_view text, const std::string& name);

// The hosts of --host and --hosts, checked: names and destinations as ssh takes them, no host
// twice, no group named like a host, ssh options as NAME=VALUE.
Result<Inventory> loadInventory(const FleetOptions& fleet);

// A login name ssh cannot take for an option: letters, digits, ".", "_" and "-", not first.
Result<void> checkUser(const std::string& user);

// An ssh -o option: NAME=VALUE with a name of letters and digits and a value without control
// characters.
Result<void> checkSshOption(const std::string& option);

// The host's variables, merged from its layers.
yaml::Mapping hostVariables(const InventoryHost& host);

// morl inventory list: the hosts a run would reach, with settings and variables.
struct InventoryListOptions {
    bool json = false;
};
int runInventoryList(const FleetOptions& fleet, const InventoryListOptions& options);

} // namespace morl::client
