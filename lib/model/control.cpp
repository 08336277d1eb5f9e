/*
 * Builds the three answers to a forget request and tells them apart again. Each answer is a frame
 * of fixed text around the project's id, used both for writing and for matching, so a changed
 * wording stays in step on both sides.
 */
#include "model/control.h"

namespace morl {

namespace {

struct Framed {
    std::string_view before;
    std::string_view after;
};

constexpr Framed removed{"Removed the state of ", ""};
constexpr Framed nothing{"No state of ", " to remove"};
constexpr Framed refused{"The job of ", " is open; its state was not removed"};

std::string framedLine(const Framed& frame, std::string_view id) {
    std::string line;
    line.reserve(frame.before.size() + id.size() + frame.after.size() + 1);
    line.append(frame.before).append(id).append(frame.after).push_back('\n');
    return line;
}

bool frames(const Framed& frame, std::string_view line) {
    // Strictly longer, so a line with an empty id is no answer; this also keeps before and after
    // from overlapping.
    return line.size() > frame.before.size() + frame.after.size() &&
           line.starts_with(frame.before) && line.ends_with(frame.after);
}

} // namespace

std::string forgottenReply(std::string_view projectID) {
    return framedLine(removed, projectID);
}

std::string nothingToForgetReply(std::string_view projectID) {
    return framedLine(nothing, projectID);
}

std::string forgetRefusedReply(std::string_view projectID) {
    return framedLine(refused, projectID);
}

// The three frames begin differently, so at most one matches and the order of the tests does not
// matter.
std::optional<ForgetAnswer> forgetAnswerOf(std::string_view line) {
    if (frames(nothing, line))
        return ForgetAnswer::nothingToRemove;
    if (frames(refused, line))
        return ForgetAnswer::jobOpen;
    if (frames(removed, line))
        return ForgetAnswer::removed;
    return std::nullopt;
}

} // namespace morl
