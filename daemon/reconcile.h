#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/plan.h"
#include "reply.h"
#include "state/paths.h"
#include "state/state.h"
#include "status.h"

namespace morl {

// What a run works on, handed over by the job that ends it.
struct RunInputs {
    const Paths& paths;           // where scripts, state files and the machine id are
    std::string_view projectID;   // names the project's state file
    std::string_view projectDir;  // the scripts' working directory
    std::string_view tempDir;     // where temporary documents go
    std::uint64_t jobStarted = 0; // when the run began, for MORL_JOB_STARTED
    std::string_view source = {}; // saved beside the state with it, when not empty
    bool noDiff = false;          // a check whose client wants no content differences shown
};

// A document handed to a script: a file that exists as long as this object does.
class StagedDocument {
public:
    virtual ~StagedDocument() = default;
    virtual std::string_view path() const = 0;
};
using Staged = Result<std::unique_ptr<StagedDocument>>;

// Everything a run does outside itself: the project's stored state, the documents its scripts
// read, and the scripts. The daemon's is ScriptExecutor; tests give their own.
class RunExecutor {
public:
    virtual ~RunExecutor() = default;
    virtual Result<StoredDocuments> loadState() = 0;
    virtual Result<void> saveState(const std::vector<std::string_view>& forms) = 0;
    // A document file holding the pieces one after another. On failure no file is left.
    virtual Staged stage(std::initializer_list<std::string_view> pieces) = 0;
    // Runs one action of doc's entity script to its end, its output streamed into res.
    // oldPath is empty when the action has no previous document; triggeredAfter is 0 but for
    // a triggered update (see ScriptContext).
    virtual Result<void> runAction(std::string_view action, const Document& doc,
                                   std::string_view newPath, std::string_view oldPath,
                                   std::uint64_t triggeredAfter, Reply& res) = 0;
};

// The daemon's executor: the state file of inputs.projectID, temporary documents in
// inputs.tempDir, the entity scripts run in inputs.projectDir.
class ScriptExecutor : public RunExecutor {
public:
    explicit ScriptExecutor(const RunInputs& inputs) : inputs_(inputs) {}

    Result<StoredDocuments> loadState() override;
    Result<void> saveState(const std::vector<std::string_view>& forms) override;
    Staged stage(std::initializer_list<std::string_view> pieces) override;
    Result<void> runAction(std::string_view action, const Document& doc, std::string_view newPath,
                           std::string_view oldPath, std::uint64_t triggeredAfter,
                           Reply& res) override;

private:
    RunInputs inputs_;
};

// Brings the machine from the project's stored documents to the documents in newData,
// streaming the run's account and every script's output into res, and saves the new state.
// Called with the job lock held. Each action's start and end are told to status, when given.
Result<void> reconcile(RunExecutor& executor, std::string_view newData, Reply& res,
                       JobStatus* status = nullptr);

// The same through the daemon's executor.
Result<void> reconcile(const RunInputs& inputs, std::string_view newData, Reply& res,
                       JobStatus* status = nullptr);

// Finds what a run of newData would do, changing nothing: it walks the run's phases with one
// line per document (model/check.h), runs only the compares of unchanged documents, and saves
// no state. Returns the number of differences (deletes, creates, updates and drifts), or the
// failure of a compare that could not tell.
Result<std::size_t> check(RunExecutor& executor, std::string_view newData, Reply& res,
                          JobStatus* status = nullptr);
Result<std::size_t> check(const RunInputs& inputs, std::string_view newData, Reply& res,
                          JobStatus* status = nullptr);

} // namespace morl
