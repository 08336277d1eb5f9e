#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reply.h"
#include "status.h"

namespace morl {

// Brings the machine from the project's stored documents to the documents in newData,
// streaming the run's account and every script's output into res, and saves the new state.
// Called with the job lock held. Each action's start and end are told to status, when given.
MaybeError reconcile(std::string_view newData, Reply& res, JobStatus* status = nullptr);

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
