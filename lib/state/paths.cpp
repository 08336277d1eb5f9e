#include "state/paths.h"

namespace morl {

namespace {
// Never destroyed, so that threads still running while the process exits can read it.
Paths& pathsInForce() {
    static Paths* const value = new Paths;
    return *value;
}
} // namespace

const Paths& paths() { return pathsInForce(); }

void setPaths(Paths replacement) { pathsInForce() = std::move(replacement); }

} // namespace morl
