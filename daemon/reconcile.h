#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reply.h"
#include "state/paths.h"
#include "status.h"

namespace morl {

// What a run works with besides the job's data; the job protocol gives it from its job.
struct RunInputs {
    const Paths& paths;           // where scripts, state files and the machine id are
    const std::string& projectID; // names the project's state file
    std::string_view projectDir;  // the job's working directory, handed to every script
    std::string_view tempDir;     // where temporary documents go
};

// Brings the machine from the project's stored documents to the documents in newData,
// streaming the run's account and every script's output into res, and saves the new state.
// Called with the job lock held. Each action's start and end are told to status, when given.
MaybeError reconcile(const RunInputs& inputs, std::string_view newData, Reply& res,
                     JobStatus* status = nullptr);

// The prefixes one run collects: trigger prefixes of every document an action was started
// for, block prefixes of every document whose create or update failed. Each run owns its own
// lists, empty at its start; a prefix collected twice stands in a list twice.
struct PrefixLists {
    std::vector<std::string> triggers;
    std::vector<std::string> blocks;
};

// Append each prefix of a document's list, in order, to the run's list; an absent list
// appends nothing.
void appendTriggers(PrefixLists& lists,
                    const std::optional<std::vector<std::string>>& incomingTriggers);
void appendBlocks(PrefixLists& lists,
                  const std::optional<std::vector<std::string>>& incomingBlocks);

} // namespace morl
