#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morl {

// The check job: what apply would do, found on the machine itself. It is opened by a begin
// document of its own kind (checkKind, in control.h), so that no daemon can take it for an
// apply, and closed by the usual end document. Its run changes nothing: of all actions only
// compares run, and the state is not saved. The daemon formats its lines here and the client
// recognises them here.

// The reply to an accepted check begin.
std::string checkStartedReply(std::string_view projectID);
bool isCheckStartedReply(std::string_view line);

// One line per document, and one per triggered update apply would run.
enum class CheckLineKind {
    wouldDelete,     // "Would delete <id>": a stored document that is gone
    wouldCreate,     // "Would create <id>": a new document
    wouldUpdate,     // "Would update <id>": a document whose hash changed
    inSync,          // "In sync: <id>": its compare found the machine as the document says
    drifted,         // "Drifted: <id>": its compare found drift, which apply would repair
    updatedEveryRun, // "Would update <id> (it declares blocks: updated on every run)": in sync,
                     // but apply updates a document that declares blocks after every compare
    wouldTrigger,    // "Would trigger update of <id>": one triggered update apply would run
};

// The line of kind about id, with its line feed.
std::string checkLine(CheckLineKind kind, std::string_view id);

struct CheckLine {
    CheckLineKind kind;
    std::string_view id; // points into the line
};
// What a reply line (without its line feed) says, if it is a check line.
std::optional<CheckLine> recogniseCheckLine(std::string_view line);

// The verdict that ends a check's reply, after "[morl] ": "Check found no difference for
// <id>", "Check found <n> differences for <id>" (deletes, creates, updates and drifts; "1
// difference" for one), or "Check failed: <reason>" when a compare could not tell (its kind is
// missing, or it exited with another status than 0, in sync, and 1, drifted).
std::string checkVerdict(std::size_t differences, std::string_view projectID);
std::string checkFailedVerdict(std::string_view reason);

struct CheckVerdict {
    bool ok = false;             // the check ran to its end
    std::size_t differences = 0; // when ok
    std::string message;         // the line without its mark
};
std::optional<CheckVerdict> checkVerdictOf(std::string_view line);

} // namespace morl
