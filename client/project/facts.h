#pragma once

#include <string>
#include <string_view>

#include "documents/yaml/value.h"

namespace morl::client {

// What templates know of the machine that renders them, under "facts.". Every fact is always
// present, so a template means the same on every machine; one that cannot be told is empty.
struct Facts {
    std::string hostname;
    std::string fqdn;
    std::string osID;      // os.id
    std::string osVersion; // os.version
    std::string arch;
    std::string cpus;
    std::string memoryMB; // memory_mb
    std::string machineID;
    std::string ipv4; // the address on the interface of the default route
};

// The facts of this machine, read from the kernel and /etc; runs no command.
Facts gatherFacts();

// The facts as variables: hostname, fqdn, os (id, version), arch, cpus, memory_mb,
// machine_id, ipv4.
yaml::Mapping factsMapping(const Facts& facts);

// The value of KEY in os-release text (quotes and escapes removed), or empty.
std::string osReleaseField(std::string_view text, std::string_view key);

// The interface of the default route in /proc/net/route text (the up route to 0.0.0.0/0 with
// the lowest metric), or empty when there is none.
std::string defaultRouteInterface(std::string_view routes);

// `morl facts`.
int runFacts(bool json);

} // namespace morl::client
