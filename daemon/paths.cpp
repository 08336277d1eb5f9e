/*
 * Holds one process-wide Paths, default-built on first use.
 */
#include "paths.h"

namespace morl {

namespace {
Paths& pathsInForce() {
    static Paths value;
    return value;
}
} // namespace

const Paths& paths() { return pathsInForce(); }

// References already returned by paths() see the replacement.
void setPaths(Paths replacement) { pathsInForce() = std::move(replacement); }

} // namespace morl
