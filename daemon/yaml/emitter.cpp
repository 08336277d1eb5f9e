#include "yaml/emitter.h"

// Placeholder until the emitter lands.
namespace morl::yaml {
std::string writtenScalar(const Value&) { return {}; }
} // namespace morl::yaml
