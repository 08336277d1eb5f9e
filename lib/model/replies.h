#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morl {

// The lines a run writes to its client that the client reads back: the daemon formats them
// here and the client recognises them here, so each text stands in one place only.

// The run's own lines about one entity.
enum class LineKind { text, unchanged, drift, blocked, skipped, failed, triggered };

// A line about one entity: the id stands between the two parts.
struct LinePattern {
    LineKind kind;
    std::string_view before;
    std::string_view after;
};

// The pattern of a kind of line (not text).
const LinePattern& patternOf(LineKind kind);

// The run's line of kind about id, with its line feed.
std::string runLine(LineKind kind, std::string_view id);

struct RecognisedLine {
    LineKind kind = LineKind::text;
    std::string_view id; // points into the line
};

// What a reply line (without its line feed) says, by its text alone.
RecognisedLine recognise(std::string_view line);

// The last line of a reply to an end document: the run's verdict, marked "[morl] ".
inline constexpr std::string_view verdictMark = "[morl] ";
// How a failure verdict's message begins; the run's error follows.
inline constexpr std::string_view failureLead = "Provisioning failed: ";

std::string successVerdict(std::string_view projectID);
std::string failureVerdict(std::string_view error);

// The verdict a line holds. The message is the line without its mark.
struct Verdict {
    bool ok = false;
    std::string message;
};
std::optional<Verdict> verdictOf(std::string_view line);

// The refusal of a request while another project's job holds the daemon.
std::string activeJobReply(std::string_view holder);
// The project named by such a refusal, if the body is one.
std::optional<std::string> activeHolder(std::string_view body);

// How the refusal of a request that needs an open job begins.
inline constexpr std::string_view noActiveJob = "No active provisioning jobs";

// The reply to an abort that closed the job of projectID.
std::string abortedReply(std::string_view projectID);
// Whether a reply's first line tells that a job was aborted.
bool isAbortedReply(std::string_view line);

} // namespace morl
