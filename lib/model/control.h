#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morl {

// Requests and replies beside the job's begin, data, end, abort and status: the refusal of a
// peer that is not root, the removal of a project's state, and the begin of a check job. The
// daemon formats these texts here and the client recognises them here.

// The body of the 403 reply to a connection whose peer is not root. Its request is never read.
inline constexpr std::string_view forbiddenReply =
    "Forbidden: only root may use the control socket\n";

// Removes a project's state (its state file and what is kept beside it) under the job lock,
// so that no job of the project can start or run meanwhile; refused while its job is open.
inline constexpr std::string_view forgetKind = "morl.internal/forget";

// Opens a check job: the same documents as for an apply, closed by the usual end document, but
// only compared with the machine, never applied (see check.h). A daemon that does not know
// this kind takes the document for a data chunk, which with no job open it refuses.
inline constexpr std::string_view checkKind = "morl.internal/check";

// What a forget of projectID answered with status 200: whether a state was removed.
std::string forgottenReply(std::string_view projectID);
std::string nothingToForgetReply(std::string_view projectID);
// The 409 refusal of a forget while the project's own job is open.
std::string forgetRefusedReply(std::string_view projectID);

// What a reply's first line (without its line feed) says about a forget.
enum class ForgetAnswer { removed, nothingToRemove, jobOpen };
std::optional<ForgetAnswer> forgetAnswerOf(std::string_view line);

} // namespace morl
