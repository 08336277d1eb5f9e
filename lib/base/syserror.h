#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morl {

// The system's description of errno value err as it gives it ("No such file or directory").
// Safe to call from any thread, unlike strerror.
std::string errnoMessage(int err);

// The same in lower case ("no such file or directory"), as the daemon's errors say it.
std::string errnoText(int err);

// An error for a failed operation on a path: "<op> <path>: <reason>", carrying err.
Error systemError(std::string_view op, std::string_view path, int err);

} // namespace morl
