/*
 * Writes the lines of a run's reply and the answers about active and aborted jobs, and recognises
 * them again. Lines about one document share a table of patterns, searched by kind when writing
 * and by text when reading. Verdicts carry a mark in front, and their readers return the message
 * without it.
 */
#include "model/replies.h"

namespace morl {

namespace {

// The order matters for reading, as the first match wins. "Entity unchanged: a is blocked and must
// be skipped" fits both the unchanged and the blocked row; the more specific beginning has to
// stand first.
constexpr LinePattern patterns[] = {
    {LineKind::unchanged, "Entity unchanged: ", ""},
    {LineKind::drift, "Entity changed on the target system, running update for ", ""},
    {LineKind::blocked, "Entity ", " is blocked and must be skipped"},
    {LineKind::skipped, "Skipping ", " due to dependencies"},
    {LineKind::failed, "Update of entity ", " failed; this should block child elements"},
    {LineKind::triggered, "Triggering update of ", " defined by dependencies"},
};

constexpr std::string_view succeededLead = "Provisioning succeeded for ";
constexpr std::string_view activeLead = "Another provisioning job is active: ";
constexpr std::string_view abortedLead = "Provisioning aborted for ";

} // namespace

const LinePattern& patternOf(LineKind kind) {
    for (const LinePattern& p : patterns)
        if (p.kind == kind)
            return p;
    return patterns[0]; // text has no pattern; callers never ask for it
}

std::string runLine(LineKind kind, std::string_view id) {
    const LinePattern& p = patternOf(kind);
    std::string line;
    line.reserve(p.before.size() + id.size() + p.after.size() + 1);
    line.append(p.before).append(id).append(p.after).push_back('\n');
    return line;
}

RecognisedLine recognise(std::string_view line) {
    for (const LinePattern& p : patterns) {
        // Without the length test, before and after could match the same characters in a short
        // line, and the id's length would wrap. An empty id is accepted.
        if (line.size() >= p.before.size() + p.after.size() && line.starts_with(p.before) &&
            line.ends_with(p.after))
            return {p.kind,
                    line.substr(p.before.size(), line.size() - p.before.size() - p.after.size())};
    }
    // A line that fits no pattern is no error: it comes back as a default result.
    return {};
}

std::string successVerdict(std::string_view projectID) {
    std::string line(verdictMark);
    line.append(succeededLead).append(projectID).push_back('\n');
    return line;
}

std::string failureVerdict(std::string_view error) {
    std::string line(verdictMark);
    line.append(failureLead).append(error).push_back('\n');
    return line;
}

// A marked line with neither lead is no verdict. A line feed left at the end would stay in the
// message, so the caller cuts it off first.
std::optional<Verdict> verdictOf(std::string_view line) {
    if (!line.starts_with(verdictMark))
        return std::nullopt;
    std::string_view message = line.substr(verdictMark.size());
    if (message.starts_with(succeededLead))
        return Verdict{true, std::string(message)};
    if (message.starts_with(failureLead))
        return Verdict{false, std::string(message)};
    return std::nullopt;
}

std::string activeJobReply(std::string_view holder) {
    std::string line(activeLead);
    line.append(holder).push_back('\n');
    return line;
}

// Unlike verdictOf, this takes the body with or without its line feed and removes at most one. The
// result is a copy, so it may outlive the body.
std::optional<std::string> activeHolder(std::string_view body) {
    if (!body.starts_with(activeLead))
        return std::nullopt;
    body.remove_prefix(activeLead.size());
    if (body.ends_with('\n'))
        body.remove_suffix(1);
    return std::string(body);
}

std::string abortedReply(std::string_view projectID) {
    std::string line(abortedLead);
    line.append(projectID).push_back('\n');
    return line;
}

// Tests the lead alone, so an abort of any project is recognised; the id is not compared.
bool isAbortedReply(std::string_view line) {
    return line.starts_with(abortedLead);
}

} // namespace morl
