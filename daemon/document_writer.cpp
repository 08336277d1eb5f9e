#include "document.h"

// Placeholder until the writer lands.
namespace morl {
std::string normalisedForm(const Document&) { return {}; }
} // namespace morl
