#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/plan.h"

namespace morl {

// Lines of a run beside those of replies.h, formatted by the daemon and recognised by the
// client here.

// The line before the verdict when an action's failure ends the run: "Create of entity <id>
// failed; the run stops here", with "Update", "Delete" or "Triggered update" for the other
// actions. action is create, update, remove or trigger.
std::string fatalFailureLine(Action action, std::string_view id);

struct FatalFailure {
    Action action;
    std::string_view id; // points into the line
};
// The failure a reply line (without its line feed) tells, if it is such a line.
std::optional<FatalFailure> recogniseFatalFailure(std::string_view line);

// A script line longer than the limit is passed on as its first lineCutAt bytes and a line
// feed, followed by this line; the rest of it is dropped.
inline constexpr std::size_t lineCutAt = 65535;
inline constexpr std::string_view lineCutLine = "[morl] Line cut at 65535 bytes\n";
// Whether a reply line (without its line feed) is that mark.
inline bool isLineCut(std::string_view line) {
    return line.size() + 1 == lineCutLine.size() && lineCutLine.starts_with(line);
}

} // namespace morl
