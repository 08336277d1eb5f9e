/*
 * Formats the reply lines of a check job and reads them back. Lines about single documents go
 * through one pattern table in both directions, while the opening line and the verdicts have leads
 * of their own. Writers end their text with a line feed; readers expect it already cut off.
 */
#include "model/check.h"

#include <charconv>

#include "model/replies.h"

namespace morl {

namespace {

// The fixed text around an id. With an empty after, the id runs to the end of the line.
struct Pattern {
    CheckLineKind kind;
    std::string_view before;
    std::string_view after;
};

// The blocks line before the plain update line: both begin alike.
constexpr Pattern patterns[] = {
    {CheckLineKind::updatedEveryRun, "Would update ",
     " (it declares blocks: updated on every run)"},
    {CheckLineKind::wouldDelete, "Would delete ", ""},
    {CheckLineKind::wouldCreate, "Would create ", ""},
    {CheckLineKind::wouldUpdate, "Would update ", ""},
    {CheckLineKind::inSync, "In sync: ", ""},
    {CheckLineKind::drifted, "Drifted: ", ""},
    {CheckLineKind::wouldTrigger, "Would trigger update of ", ""},
};

constexpr std::string_view startedLead = "Check started for ";
constexpr std::string_view foundLead = "Check found ";
constexpr std::string_view noDifference = "no difference";
constexpr std::string_view failedLead = "Check failed: ";

} // namespace

std::string checkStartedReply(std::string_view projectID) {
    std::string line(startedLead);
    line.append(projectID).push_back('\n');
    return line;
}

bool isCheckStartedReply(std::string_view line) {
    return line.starts_with(startedLead);
}

std::string checkLine(CheckLineKind kind, std::string_view id) {
    for (const Pattern& p : patterns) {
        if (p.kind != kind)
            continue;
        std::string line;
        line.reserve(p.before.size() + id.size() + p.after.size() + 1);
        line.append(p.before).append(id).append(p.after).push_back('\n');
        return line;
    }
    // A kind without a row in the table gives an empty string, without even a line feed.
    return {};
}

std::optional<CheckLine> recogniseCheckLine(std::string_view line) {
    for (const Pattern& p : patterns) {
        // The length test keeps before and after from sharing characters. "Would update (it
        // declares blocks: updated on every run)" passes both text tests by using one space twice;
        // without the length test the id's length would wrap below zero.
        if (line.size() >= p.before.size() + p.after.size() && line.starts_with(p.before) &&
            line.ends_with(p.after))
            return CheckLine{p.kind, line.substr(p.before.size(),
                                                 line.size() - p.before.size() - p.after.size())};
    }
    return std::nullopt;
}

std::string checkVerdict(std::size_t differences, std::string_view projectID) {
    std::string line(verdictMark);
    line.append(foundLead);
    if (differences == 0)
        line.append(noDifference);
    else
        line.append(std::to_string(differences))
            .append(differences == 1 ? " difference" : " differences");
    line.append(" for ").append(projectID).push_back('\n');
    return line;
}

std::string checkFailedVerdict(std::string_view reason) {
    std::string line(verdictMark);
    line.append(failedLead).append(reason).push_back('\n');
    return line;
}

std::optional<CheckVerdict> checkVerdictOf(std::string_view line) {
    if (!line.starts_with(verdictMark))
        return std::nullopt;
    std::string_view message = line.substr(verdictMark.size());
    if (message.starts_with(failedLead))
        return CheckVerdict{false, 0, std::string(message)};
    if (!message.starts_with(foundLead))
        return std::nullopt;
    std::string_view rest = message.substr(foundLead.size());
    // Requires " for " as well, so a longer word after the lead does not pass as a clean verdict.
    if (rest.starts_with(noDifference) && rest.substr(noDifference.size()).starts_with(" for "))
        return CheckVerdict{true, 0, std::string(message)};
    std::size_t n = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // On a failed parse end is still the start of rest, so nothing is cut; the error is tested
    // next.
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    // Accepts just what checkVerdict writes: zero has its own wording, and the noun must agree
    // with the number. "3 differences for web" gives n = 3; "1 differences for web" is refused. A
    // change of wording there must be made here too.
    if (err != std::errc() || n == 0 ||
        !(rest.starts_with(n == 1 ? " difference for " : " differences for ")))
        return std::nullopt;
    return CheckVerdict{true, n, std::string(message)};
}

} // namespace morl
