#pragma once

#include <vector>

#include "document.h"
#include "error.h"

namespace morl {

// This machine's id: /etc/machine-id without one trailing line feed, or "default" when it
// cannot be read. Read afresh on every call.
std::string getMachineID();

// The documents last saved for the project named by the job state's stateFilePrefix, each
// with its Hash; an empty list when none were saved.
Result<std::vector<Document>> loadState();

// Replaces the project's state file with docs, atomically.
MaybeError saveState(const std::vector<Document>& docs);

} // namespace morl
