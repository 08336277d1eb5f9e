#include "fleet_status.h"

#include <signal.h>

#include <algorithm>

namespace morl::client {

namespace {

// ssh's own exit status when it fails.
constexpr int sshFailed = 255;

// Every outcome a remote morl reports by its exit status.
constexpr HostOutcome reportedOutcomes[] = {
    HostOutcome::failedChanged, HostOutcome::failed, HostOutcome::rejected,
    HostOutcome::unreachable,   HostOutcome::busy,   HostOutcome::changed,
    HostOutcome::unchanged,
};

} // namespace

HostOutcome applyOutcome(int status, bool signalled) {
    if (signalled)
        return HostOutcome::interrupted;
    if (status == sshFailed)
        return HostOutcome::unreachable;
    // The remote side runs with --detailed-exitcodes: its status is read back through the same
    // table that gives the client's own.
    const ExitCodes remote{true};
    for (HostOutcome outcome : reportedOutcomes)
        if (outcomeStatus(outcome, remote) == status)
            return outcome;
    // 128 and a signal: the remote side was interrupted; anything else (126, 127: the shell
    // there could not run morl) means the host cannot take the job.
    return status > 128 ? HostOutcome::interrupted : HostOutcome::unreachable;
}

int outcomeStatus(HostOutcome outcome, const ExitCodes& codes) {
    switch (outcome) {
    case HostOutcome::interrupted:
        return ExitCodes::interrupted(SIGINT);
    case HostOutcome::timedOutRunning:
    case HostOutcome::failedChanged:
        return codes.verdict(false, true);
    case HostOutcome::failed:
        return codes.verdict(false, false);
    case HostOutcome::rejected:
        return codes.input();
    case HostOutcome::hostKeyChanged:
    case HostOutcome::timedOut:
    case HostOutcome::unreachable:
        return codes.unreachable();
    case HostOutcome::busy:
        return codes.refused();
    case HostOutcome::changed:
        return codes.verdict(true, true);
    case HostOutcome::unchanged:
        return codes.verdict(true, false);
    }
    return codes.unreachable();
}

HostOutcome worstOutcome(const std::vector<HostOutcome>& outcomes) {
    HostOutcome worst = HostOutcome::unchanged;
    for (HostOutcome outcome : outcomes)
        worst = std::min(worst, outcome);
    return worst;
}

int planStatus(const std::vector<PlanOutcome>& outcomes, int signal) {
    PlanOutcome worst = PlanOutcome::none;
    for (PlanOutcome outcome : outcomes)
        worst = std::min(worst, outcome);
    switch (worst) {
    case PlanOutcome::interrupted:
        return ExitCodes::interrupted(signal != 0 ? signal : SIGINT);
    case PlanOutcome::failed:
        return 1;
    case PlanOutcome::changes:
        return 2;
    case PlanOutcome::none:
        return 0;
    }
    return 1;
}

} // namespace morl::client
