#pragma once

// Fields whose values are secret. A document lists them in its "sensitive" field; the client
// adds there every top-level field that received a secret variable when it was rendered, and
// shows those fields' values as "(sensitive)" wherever it prints a document.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document.h"

namespace morl::client {

inline constexpr std::string_view sensitiveField = "sensitive";
inline constexpr std::string_view sensitiveShown = "(sensitive)";
// The shortest secret value hidden inside the lines the client prints.
inline constexpr std::size_t sensitiveMinBytes = 4;

// The fields doc lists as sensitive (the texts of its "sensitive" list).
std::vector<std::string> sensitiveFieldsOf(const Document& doc);

// Adds fields to doc's "sensitive" list: what it declares and fields, sorted, each once.
// Nothing changes when fields is empty.
void addSensitiveFields(Document& doc, const std::set<std::string>& fields);

// doc with the value of every field it lists as sensitive replaced by "(sensitive)".
Document maskedDocument(const Document& doc);

} // namespace morl::client
