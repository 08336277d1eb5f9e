#pragma once

#include <string_view>

#include "error.h"
#include "reply.h"

namespace morl {

// Brings the machine from the project's stored documents to the documents in newData,
// streaming the run's account and every script's output into res, and saves the new state.
// Called with the job lock held.
MaybeError reconcile(std::string_view newData, Reply& res);

} // namespace morl
