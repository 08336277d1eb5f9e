#pragma once

#include <string_view>

namespace morl {

// The control namespace and the control kinds built on it. The daemon and its clients share
// these; a POST's first document's kind, compared byte for byte, gives the request its role.
// String views of literals, so that nothing here is ever destroyed while a thread reads it.
inline constexpr std::string_view controlNamespace = "morl.internal";
inline constexpr std::string_view beginKind = "morl.internal/begin";
inline constexpr std::string_view endKind = "morl.internal/end";
// Closes the active job without a run, for a client that was interrupted before its end.
inline constexpr std::string_view abortKind = "morl.internal/abort";
// Asks what the daemon is doing; answered at once, also during a run, and changes nothing.
inline constexpr std::string_view statusKind = "morl.internal/status";

} // namespace morl
