#pragma once

#include <string>

namespace morl {

// The fixed locations the daemon works with. A default-made value holds the shipped ones,
// which nothing in the shipped programs changes; only tests make one that points elsewhere,
// so that they never touch the host. It is passed to whatever reads these locations.
struct Paths {
    std::string socketPath = "/var/run/morl.sock";
    std::string entitiesDir = "/etc/morl/entities/"; // the kind is appended as it is
    std::string stateDir = "/var/lib/morl/state/";   // the machine id is appended as it is
    std::string machineIDFile = "/etc/machine-id";
};

} // namespace morl
