#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace morl::client {

// The most bytes the client takes from one of its inputs: a project's YAML file, a vars
// file, an inventory, a template, and the text one template renders to. Each is read whole
// into memory, so a link to /dev/zero or a runaway template must stop here.
inline constexpr std::size_t inputMaxBytes = std::size_t{64} << 20;

// Reads one input file whole: a regular file (a symbolic link counts as what it names) of at
// most inputMaxBytes. Anything else, a FIFO, a device, a directory or a socket, is refused by
// name, and opening it never waits for a writer.
Result<std::string> readInputFile(const std::string& path);

// The same for a file opened with O_NONBLOCK; name is how messages call it.
Result<std::string> readOpenedInput(int fd, const std::string& name);

// Standard input whole, at most inputMaxBytes; read once, the same text at every later call.
Result<std::string> readStandardInput();

// Opens path (relative) beneath the directory root with flags, as the file kind opens a
// source: every symbolic link is resolved, and the path may not leave root on the way (errno
// EXDEV then), through a link or "..". An invalid Fd, with errno set, on a failure.
Fd openBeneath(int root, const std::string& path, int flags);

} // namespace morl::client
