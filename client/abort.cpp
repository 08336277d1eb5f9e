/*
 * Asks the daemon to abandon a project's open job and turns the outcome into an exit code. A bad
 * id gives 2, a run in progress or another project's job 3, a failed request 4, other answers 1,
 * and a confirmed abort 0. Waiting for a run comes before the request is posted.
 */
#include "client/project/ids.h"
#include "commands.h"
#include "output.h"
#include "status.h"
#include "text.h"

namespace morl::client {

int runAbort(const AbortOptions& options) {
    if (Result<void> r = checkIDCharacters("project id", options.project); !r) {
        say(r.error().text);
        return 2;
    }
    // An abort sent during a run would wait for the run's end without a word.
    auto running = [](const DaemonStatus& s) { return s.state == "running"; };
    // A failed connection or status query is not reported here: control falls through to
    // postAbort, whose own error is shown. The wait concerns a run of whichever project the daemon
    // names.
    if (Result<std::unique_ptr<Connection>> conn = Connection::open(options.socketPath)) {
        Result<DaemonStatus> status =
            waitWhile(*conn.value(), options.waitSeconds, running, [&](const DaemonStatus& s) {
                say("waiting up to " + std::to_string(options.waitSeconds) +
                    " s for the run of project " + s.project + " to end");
            });
        if (status && running(status.value())) {
            say("project " + status.value().project + " is running since " + status.value().since +
                ": a run cannot be aborted, it ends on its own (see morl status)");
            return 3;
        }
    }
    Result<Connection::Reply> reply = postAbort(options.socketPath, options.project);
    if (!reply) {
        say(reply.error().text);
        return 4;
    }
    const Connection::Reply& r = reply.value();
    std::string line = r.body.substr(0, r.body.find('\n'));
    // Status 200 alone proves nothing, so the first line must also read as an abort reply.
    if (r.status == 200 && isAbortedReply(line)) {
        writeOut(shownText(line) + "\n");
        return 0;
    }
    if (std::optional<std::string> holder = activeHolder(r.body)) {
        say(line);
        say("that is not the job of " + options.project +
            "; to clear it: " + abortCommand(options.socketPath, *holder));
        return 3;
    }
    if (r.status == 200) {
        // A daemon without the abort document took it for a data chunk of the open job.
        say("the daemon does not know the abort document (it answered: " + line + ")");
        return 1;
    }
    say(line.empty() ? "the daemon answered " + std::to_string(r.status) : line);
    return 1;
}

} // namespace morl::client
