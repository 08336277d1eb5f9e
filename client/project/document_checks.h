#pragma once

// Checks of the shipped kinds' fields that the client makes before anything is sent, where
// the kind would otherwise act on a value that is not what the user meant or refuse it
// halfway through a job.

#include <string>
#include <vector>

#include "documents/document.h"
#include "templates.h"

namespace morl::client {

// One line per problem of doc (the index-th of its file, rendered), each naming the file and
// the line:
//   - a "mode" of the file or directory kind written as a plain number without a leading 0
//     (mode: 755), which YAML reads as the decimal number 755, not as permission bits;
//   - a "source" of the file kind that is absolute or leads outside the project directory,
//     by ".." or by a symbolic link, once rendered;
//   - any document's "source" that another user could change (see trust.h).
void checkShippedFields(const Document& doc, std::size_t index, const DocumentSource& source,
                        const TemplateFiles& files, std::vector<std::string>& problems);

} // namespace morl::client
