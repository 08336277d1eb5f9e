#include "job.h"

#include "state/state.h"

namespace morl {

// Both live as long as the process and are never destroyed: a connection thread may still be
// inside a job while the process exits.
JobState& jobState() {
    static JobState* const state = new JobState;
    return *state;
}

std::mutex& jobLock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

Result<std::vector<Document>> loadState() {
    return loadState(jobState().stateFilePrefix);
}

Result<void> saveState(const std::vector<Document>& docs) {
    return saveState(jobState().stateFilePrefix, docs);
}

Result<StoredDocuments> loadStoredDocuments() {
    return loadStoredDocuments(jobState().stateFilePrefix);
}

Result<void> saveForms(const std::vector<std::string_view>& forms) {
    return saveForms(jobState().stateFilePrefix, forms);
}

} // namespace morl
