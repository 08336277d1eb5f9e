#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morl {

// The one line each delete of a shipped kind prints about what became of its entity, which
// the client counts:
//   "<kind> <subject>: removed", or "<kind> <subject>: removed (<detail>)"
//   "<kind> <subject>: already gone"
//   "<kind> <subject>: kept: <reason>"
// The subject is what the kind manages (a path, a unit, an account), not the document's id.
enum class DeleteOutcome { removed, alreadyGone, kept };

struct DeleteOutcomeLine {
    DeleteOutcome outcome;
    std::string_view kind;    // points into the line
    std::string_view subject; // points into the line
    std::string_view detail;  // removed: the detail in brackets; kept: the reason
};

// The outcome line of a delete of kind, with its line feed.
std::string deleteOutcomeLine(std::string_view kind, std::string_view subject,
                              DeleteOutcome outcome, std::string_view detail = {});

// What a reply line (without its line feed) tells, if it is an outcome line.
std::optional<DeleteOutcomeLine> recogniseDeleteOutcome(std::string_view line);

// "removed", "already gone" or "kept".
std::string_view outcomeWord(DeleteOutcome outcome);

} // namespace morl
