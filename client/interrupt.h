#pragma once

#include <string>

#include "base/error.h"

namespace morl::client {

// Where a job stands, which decides what an interrupt (SIGINT, SIGTERM, SIGHUP) does:
// - idle: no job of ours can be open; the client leaves at once.
// - opening, collecting: the begin was sent, so a job of ours may be open and must be
//   abandoned. The signal is recorded; the job code notices it once the request in flight has
//   its reply, so that nothing it sent can reach the daemon after the abort. A second signal
//   leaves at once, with the command that clears the job.
// - running: the end was sent and the run is the daemon's; it is never interrupted. The client
//   stops following it and leaves.
// - fleet: a fleet run decides what each interrupt does: every one is counted (the first
//   one's signal recorded) and wakes the descriptor of interruptWakeup().
enum class JobPhase { idle, opening, collecting, running, fleet };

// Installs the handlers, except for signals that were ignored when the client started (as
// for a command started in the background), which stay ignored. System calls interrupted by
// a recorded signal resume.
void installInterruptHandlers();

// Enters phase for project (whose abort command is given for the message of a second
// interrupt).
void enterPhase(JobPhase phase, const std::string& projectID = "",
                const std::string& abortCommand = "");

// The recorded signal, or 0.
int interruptSignal();

// How many interrupts have arrived in the fleet phase.
int interruptCount();

// The read end of a pipe that receives a byte for every interrupt the handler records, so
// that a poll wakes for it (created on the first call, close-on-exec and non-blocking; the
// reader drains it). Its errno when the pipe cannot be made.
Result<int> interruptWakeup();

} // namespace morl::client
