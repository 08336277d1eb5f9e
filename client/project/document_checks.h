#pragma once

// Checks of the shipped kinds' fields that the client makes before anything is sent, where
// the kind would otherwise act on a value that is not what the user meant or refuse it
// halfway through a job.

#include <string>
#include <vector>

#include "project.h"

namespace morl::client {

// One line per problem of file's documents, each naming the file and the line:
//   - a "mode" of the file or directory kind written as a plain number without a leading 0
//     (mode: 755), which YAML reads as the decimal number 755, not as permission bits;
//   - a "source" of the file kind that is absolute or leads outside the project directory
//     pwd, by ".." or by a symbolic link.
void checkShippedFields(const InputFile& file, const std::string& pwd,
                        std::vector<std::string>& problems);

} // namespace morl::client
