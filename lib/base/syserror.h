#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morl {

// The system's description of errno value err, in lower case ("no such file or directory").
std::string errnoText(int err);

// An error for a failed operation on a path: "<op> <path>: <reason>", carrying err.
Error systemError(std::string_view op, std::string_view path, int err);

} // namespace morl
