#pragma once

#include <string_view>

#include "base/error.h"
#include "reply.h"

namespace morl {

// Runs one action of the entity script of kind to its end, streaming every line it prints
// (standard output and standard error alike) into res with a flush per line. Success is exit
// status 0; every other outcome is an error whose text tells it.
Result<void> runScript(std::string_view action, std::string_view id, std::string_view kind,
                       std::string_view newdataTmpfile, std::string_view olddataTmpfile,
                       Reply& res);

} // namespace morl
