#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "documents/document.h"
#include "base/error.h"
#include "state/state.h"

namespace morl {

// Everything the daemon knows about the provisioning job: one record for the whole process,
// empty at start and kept only in memory. Every access happens with jobLock held; the job
// protocol is its only writer.
struct JobState {
    std::string currentProjectID;  // empty: no job is active
    std::string currentProjectPWD; // working directory of the last accepted begin
    std::string stateFilePrefix;   // project id naming the state file
    bool transmitting = false;     // data chunks are stored only while set
    std::string buffer;            // bodies of the job's data chunks, each followed by "\n"
};

// The job state and the lock that guards it (not recursive).
JobState& jobState();
std::mutex& jobLock();

// The state of the job's project: the state file named by stateFilePrefix. Called under the
// job lock.
Result<std::vector<Document>> loadState();
Result<void> saveState(const std::vector<Document>& docs);
// The same, as a run keeps and saves documents: with their normalised forms.
Result<StoredDocuments> loadStoredDocuments();
Result<void> saveForms(const std::vector<std::string_view>& forms);

} // namespace morl
