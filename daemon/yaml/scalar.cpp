#include "yaml/scalar.h"

// Placeholder until scalar typing lands.
namespace morl::yaml {
Value resolvePlain(std::string_view text) { return std::string(text); }
} // namespace morl::yaml
