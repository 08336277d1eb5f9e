#pragma once

#include <string>
#include <vector>

#include "document.h"
#include "error.h"

namespace morl {

// The state store: for each project, the documents its last run applied on this machine, in
// "<state dir><machine id>/<project>.yaml". The daemon and the client read these files alike.

// This machine's id: /etc/machine-id without one trailing line feed, or "default" when it
// cannot be read. Read afresh on every call.
std::string getMachineID();

// The directory holding this machine's state files (the machine id is read again).
std::string stateDirectory();

// The state file of a project, by plain concatenation: no path rules apply.
std::string stateFilePath(const std::string& projectID);

// Refuses a project id that would name a file outside the state directory.
MaybeError checkProjectID(const std::string& projectID);

// The documents last saved for projectID, each with its Hash; an empty list when none were
// saved.
Result<std::vector<Document>> loadState(const std::string& projectID);

// Replaces the project's state file with docs, atomically and durably.
MaybeError saveState(const std::string& projectID, const std::vector<Document>& docs);

} // namespace morl
