/*
 * Words the line that tells of a run stopped by a failed action, and reads it back into the action
 * and the id, both from one table, so that a changed wording holds for writer and reader alike.
 */
#include "model/run_lines.h"

namespace morl {

namespace {

struct FailureWords {
    Action action;
    std::string_view lead;
};

constexpr FailureWords failureWords[] = {
    {Action::create, "Create of entity "},
    {Action::update, "Update of entity "},
    {Action::remove, "Delete of entity "},
    {Action::trigger, "Triggered update of entity "},
};

constexpr std::string_view failureEnd = " failed; the run stops here";

} // namespace

std::string fatalFailureLine(Action action, std::string_view id) {
    std::string line;
    for (const FailureWords& words : failureWords)
        if (words.action == action)
            line.append(words.lead);
    line.append(id).append(failureEnd).push_back('\n');
    return line;
}

std::optional<FatalFailure> recogniseFatalFailure(std::string_view line) {
    if (!line.ends_with(failureEnd))
        return std::nullopt;
    for (const FailureWords& words : failureWords) {
        // The lead ends and the end begins with a space, so "Create of entity failed; the run
        // stops here" (43 bytes) matches both by sharing it; without the size check 43 - 17 - 27
        // would wrap round.
        if (line.size() >= words.lead.size() + failureEnd.size() && line.starts_with(words.lead))
            return FatalFailure{words.action,
                                line.substr(words.lead.size(),
                                            line.size() - words.lead.size() - failureEnd.size())};
    }
    return std::nullopt;
}

} // namespace morl
