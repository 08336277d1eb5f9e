#pragma once

#include <string>

namespace morl {

// The fixed locations the daemon works with. The shipped daemon always uses the defaults;
// only tests point them elsewhere (setPaths), so that they never touch the host.
struct Paths {
    std::string socketPath = "/var/run/morl.sock";
    std::string entitiesDir = "/etc/morl/entities/"; // the kind is appended as it is
    std::string stateDir = "/var/lib/morl/state/";   // the machine id is appended as it is
    std::string machineIDFile = "/etc/machine-id";
};

// The paths in force. Read under the job lock or before serving starts.
const Paths& paths();

// Replaces the paths in force; for tests only.
void setPaths(Paths replacement);

} // namespace morl
