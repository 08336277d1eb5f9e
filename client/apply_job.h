#pragma once

#include <optional>
#include <string>

#include "commands.h"
#include "sensitive.h"
#include "summary.h"

namespace morl::client {

// How one job of a project ended.
struct JobReport {
    int status = 0;       // the exit status it gives
    bool verdict = false; // the daemon's verdict arrived
    bool ok = false;      // and said success
    RunSummary summary;
};

enum class JobKind { apply, destroy };

// Runs one job of a project read and checked (apply, or destroy with no documents): waits
// for the daemon as the options allow, sends the job, follows its reply as apply shows it and
// says the summary; every line from the daemon is masked.
JobReport runProjectJob(const Project& project, const ApplyOptions& options, const Masker& mask,
                        JobKind kind = JobKind::apply);

// The reason a failed run gives in one line: the action of the entity that failed, and the
// verdict's error ("the create of c (file) failed: exit status 1").
std::string failedRunReason(const std::string& message, const std::optional<FailedEntity>& failed);

} // namespace morl::client
