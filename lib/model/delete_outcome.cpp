/*
 * Writes the line that reports what a delete did, and splits such a line back into kind, subject,
 * outcome and detail. Both directions share the outcome marks. Reading collects every mark that
 * fits and lets the leftmost decide, because the free text after a mark may itself look like one.
 */
#include "model/delete_outcome.h"

namespace morl {

namespace {

constexpr std::string_view removedEnd = ": removed";
constexpr std::string_view removedWith = ": removed (";
constexpr std::string_view goneEnd = ": already gone";
constexpr std::string_view keptLead = ": kept: ";

} // namespace

std::string_view outcomeWord(DeleteOutcome outcome) {
    switch (outcome) {
    case DeleteOutcome::removed:
        return "removed";
    case DeleteOutcome::alreadyGone:
        return "already gone";
    case DeleteOutcome::kept:
        return "kept";
    }
    return "";
}

// The kind must hold no space, since reading ends it at the first one. The detail is dropped for
// alreadyGone.
std::string deleteOutcomeLine(std::string_view kind, std::string_view subject,
                              DeleteOutcome outcome, std::string_view detail) {
    std::string line(kind);
    line.append(" ").append(subject);
    switch (outcome) {
    case DeleteOutcome::removed:
        // An empty detail takes the mark without a bracket, so appending it adds nothing.
        line.append(detail.empty() ? removedEnd : removedWith).append(detail);
        if (!detail.empty())
            line.push_back(')');
        break;
    case DeleteOutcome::alreadyGone:
        line.append(goneEnd);
        break;
    case DeleteOutcome::kept:
        line.append(keptLead).append(detail);
        break;
    }
    line.push_back('\n');
    return line;
}

// The kind is the first word; the subject runs from there to the first outcome mark that
// leaves a subject, so that a reason or detail may hold anything.
std::optional<DeleteOutcomeLine> recogniseDeleteOutcome(std::string_view line) {
    std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos)
        return std::nullopt;
    std::string_view kind = line.substr(0, space);
    std::string_view rest = line.substr(space + 1);
    struct Candidate {
        std::size_t at;
        DeleteOutcome outcome;
        std::string_view detail;
    };
    std::optional<Candidate> best;
    auto consider = [&](std::size_t at, DeleteOutcome outcome, std::string_view detail) {
        // A mark at 0 would leave an empty subject, so it does not count.
        if (at == 0 || at == std::string_view::npos)
            return;
        // In "file /a: kept: b: removed" the end mark fits too, but ": kept: " stands further
        // left, so the outcome is kept with the reason "b: removed".
        if (!best || at < best->at)
            best = Candidate{at, outcome, detail};
    };
    if (rest.ends_with(removedEnd))
        consider(rest.size() - removedEnd.size(), DeleteOutcome::removed, {});
    if (rest.ends_with(')')) {
        std::size_t at = rest.find(removedWith);
        // Makes sure that the closing bracket lies behind the mark, so the length below cannot
        // wrap. For "/a: removed (x)", 15 characters with the mark of 11 at 2, it is 15 - 1 - 2 -
        // 11 = 1.
        if (at != std::string_view::npos && at + removedWith.size() < rest.size())
            consider(
                at, DeleteOutcome::removed,
                rest.substr(at + removedWith.size(), rest.size() - 1 - at - removedWith.size()));
    }
    if (rest.ends_with(goneEnd))
        consider(rest.size() - goneEnd.size(), DeleteOutcome::alreadyGone, {});
    if (std::size_t at = rest.find(keptLead); at != std::string_view::npos)
        consider(at, DeleteOutcome::kept, rest.substr(at + keptLead.size()));
    if (!best)
        return std::nullopt;
    return DeleteOutcomeLine{best->outcome, kind, rest.substr(0, best->at), best->detail};
}

} // namespace morl
