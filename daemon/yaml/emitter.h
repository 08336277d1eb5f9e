#pragma once

#include <string>

#include "yaml/value.h"

namespace morl::yaml {

// The text a scalar value is written as in the normalised form, quotes included. Two keys of
// one mapping that give the same text here are the same key.
std::string writtenScalar(const Value& scalar);

} // namespace morl::yaml
