/*
 * Names the source of a fleet run's jobs, and compares a job's source with the one kept for its
 * project, refusing the job when they differ.
 */
#include "source.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "state/state.h"

namespace morl::client {

std::string fleetSource(const std::string& dir) {
    // The size passed leaves the last byte zero, so the name stays terminated even if gethostname
    // cuts it short.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost:" + dir;
    return std::string(name) + ":" + dir;
}

Result<void> checkProjectSource(const std::string& projectID, const std::string& source,
                                bool adopt) {
    // Returning before the kept source is loaded means a failure to read it cannot stop an
    // adopting job.
    if (adopt || source.empty())
        return {};
    Result<std::optional<std::string>> kept = loadSource(Paths{}, projectID);
    if (!kept) {
        if (kept.error().errnum == EACCES || kept.error().errnum == EPERM)
            return {};
        return Error{"cannot read where project " + projectID +
                     " was applied from: " + kept.error().text};
    }
    if (!kept.value() || *kept.value() == source)
        return {};
    return Error{"project " + projectID + " was applied from " + *kept.value() + "; this is " +
                 source + " (use --project to name another project, or --adopt to take it over)"};
}

} // namespace morl::client
