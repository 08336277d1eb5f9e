#pragma once

#include <vector>

#include "client/summary.h"

namespace morl::client {

// What happened on one host, from worst to best; the exit status of a fleet run is that of
// its worst host.
enum class HostOutcome {
    interrupted,     // this client was interrupted before the host ended, or never started it
    timedOutRunning, // past its time limit while its run went on there: the result is unknown
    failedChanged,   // the run failed after changes (or changes cannot be ruled out)
    failed,          // the run failed without changes
    rejected,        // the remote side refused the bundle or the command, or sent nonsense
    hostKeyChanged,  // ssh refused the host: its key is not the one known
    timedOut,        // past its time limit before its run: nothing was applied
    unreachable,     // ssh failed, morl could not run there, or the daemon there is unreachable
    busy,            // another job holds the daemon there
    changed,         // succeeded with changes
    unchanged,       // succeeded without change
};

// The outcome of a remote `morl apply ... --detailed-exitcodes`, from ssh's exit status (255:
// ssh itself failed), or interrupted for a signal.
HostOutcome applyOutcome(int status, bool signalled);

// The exit status of an outcome in the apply's scheme.
int outcomeStatus(HostOutcome outcome, const ExitCodes& codes);

// The worst of outcomes (unchanged for none).
HostOutcome worstOutcome(const std::vector<HostOutcome>& outcomes);

// What happened on one host of a fleet plan, from worst to best.
enum class PlanOutcome { interrupted, failed, changes, none };

// The exit status of a fleet plan: that of its worst host, a plan's own (1 failed, 2
// changes); signal is the one that interrupted the run, or 0.
int planStatus(const std::vector<PlanOutcome>& outcomes, int signal);

} // namespace morl::client
