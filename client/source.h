#pragma once

#include <string>

#include "base/error.h"

namespace morl::client {

// A project knows where it comes from: each job's begin names its source, and the daemon
// keeps the last one beside the project's state. Two directories of the same name are two
// projects, and a job from the other one is refused before anything is sent.

// The source of a project applied from this machine is its directory (absolute). The source of a
// project that a fleet run sends from this machine's directory dir:
// "<this host's name>:<dir>".
std::string fleetSource(const std::string& dir);

// Refuses a job of projectID from source when the project was last applied from another
// source, unless adopt; a project with no source kept takes this one without a word. A
// source that only root may read is left to the daemon's refusal of a user that is not root.
// The source a job of a project in directory pwd names: the one given (a fleet run's remote
// side is told the operator's), else the directory; a bundle that came without one names none,
// and nothing is checked.
inline std::string jobSource(const std::string& given, bool bundled, const std::string& pwd) {
    return given.empty() && !bundled ? pwd : given;
}

Result<void> checkProjectSource(const std::string& projectID, const std::string& source,
                                bool adopt);

} // namespace morl::client
