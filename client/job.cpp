/*
 * Carries one project through the daemon's job protocol: a begin, the data chunks, an end, then
 * the streamed reply that closes with a verdict. runJob drives this and moves the interrupt phase
 * along with it, so that a signal leaves at once, is recorded, or lets the run go on, as the
 * moment requires. Between requests it polls the recorded signal, and an open job it gives up on
 * is closed through abandon, which uses a second connection. The remaining functions build the
 * control documents and the command an administrator can run by hand.
 */
#include "job.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "interrupt.h"
#include "model/protocol.h"
#include "output.h"

namespace morl::client {

namespace {

std::string controlDocument(std::string_view kind, const std::string& id,
                            const std::string& pwd = "") {
    Document doc;
    doc.Kind = std::string(kind);
    doc.ID = id;
    doc.Annotations.Pwd = pwd;
    return normalisedForm(doc);
}

std::string firstLine(std::string_view body) {
    return std::string(body.substr(0, body.find('\n')));
}

} // namespace

std::string quoteForShell(std::string_view text) {
    // Empty text does not count as plain: it has to become a pair of quotes, or the argument would
    // vanish from the command.
    bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("-_./:@%+=,").find(c) != std::string_view::npos;
    });
    if (plain)
        return std::string(text);
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace {

void pause(std::chrono::milliseconds length) {
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time left back into rest, so
    // after a signal the loop sleeps only the remainder.
    timespec rest{static_cast<time_t>(length.count() / 1000),
                  static_cast<long>(length.count() % 1000) * 1000000L};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// Abandons the open job of project: an abort on a connection of its own, since the job's
// connection may be broken. Called only between requests, so nothing sent earlier can reach
// the daemon after the abort. cause, when given, is said first.
void abandon(const Project& project, JobListener& listener, const JobOptions& options,
             JobResult& result, const std::string& cause = "") {
    std::string lead = cause.empty() ? "" : cause + ": ";
    Result<Connection::Reply> reply = postAbort(options.socketPath, project.id);
    if (reply && reply.value().status == 200) {
        listener.notice(lead + "the job for " + project.id + " was abandoned; nothing was applied");
        return;
    }
    // Without a 200 the reason is either the first line of the daemon's answer or, when there was
    // no answer, the connection's error.
    std::string why = reply ? firstLine(reply.value().body) : reply.error().text;
    listener.notice(
        lead + "could not abandon the job for " + project.id + ": " + why +
        "; if it is still open, clear it with: " + abortCommand(options.socketPath, project.id));
    // The caller sets result.end before calling. An abort without any reply turns it into
    // unreachable, except that interrupted stays; a refused abort leaves it alone.
    if (!reply && result.end != JobEnd::interrupted)
        result.end = JobEnd::unreachable;
}

} // namespace

void JobListener::waiting(const std::string& holder, int seconds) {
    notice("waiting up to " + std::to_string(seconds) + " s for the job of project " + holder +
           " to end");
}

void JobListener::notice(const std::string& text) {
    say(text);
}

std::string beginDocument(const std::string& projectID, const std::string& pwd) {
    return controlDocument(beginKind, projectID, pwd);
}

std::string endDocument(const std::string& projectID) {
    return controlDocument(endKind, projectID);
}

std::string abortDocument(const std::string& projectID) {
    return controlDocument(abortKind, projectID);
}

Result<Connection::Reply> postAbort(const std::string& socketPath, const std::string& projectID) {
    Result<std::unique_ptr<Connection>> conn = Connection::open(socketPath);
    if (!conn)
        return conn.error();
    // The connection belongs to conn and closes when this function returns, so the reply must not
    // depend on it.
    return conn.value()->post(abortDocument(projectID));
}

std::string abortCommand(const std::string& socketPath, const std::string& projectID) {
    std::string command = "morl abort ";
    // The socket is named only when it differs from the default, which keeps the usual command
    // short.
    if (socketPath != defaultSocket)
        command += "--socket " + quoteForShell(socketPath) + " ";
    // After -- an id such as -x is taken as the project and not as an option.
    if (projectID.starts_with("-"))
        command += "-- ";
    return command + quoteForShell(projectID);
}

JobResult runJob(Connection& conn, const Project& project, JobListener& listener,
                 const JobOptions& options) {
    using Clock = std::chrono::steady_clock;
    JobResult result;
    const std::string begin = beginDocument(project.id, project.pwd);
    const std::string abortHint = abortCommand(options.socketPath, project.id);
    // Fixed before the first begin, so that all retries share one limit.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.waitSeconds);
    std::chrono::milliseconds wait(100);
    bool saidWaiting = false;

    // The begin, retried while another job holds the daemon and the caller allows waiting.
    for (;;) {
        enterPhase(JobPhase::opening, project.id, abortHint);
        Result<Connection::Reply> reply = conn.post(begin);
        if (!reply) {
            // Whether the begin arrived is unknown; aborting could close someone else's job of
            // the same project, so the administrator decides.
            enterPhase(JobPhase::idle);
            result.end = JobEnd::unreachable;
            result.detail = reply.error().text + "; if a job for " + project.id +
                            " is still open, clear it with: " + abortHint;
            return result;
        }
        if (reply.value().status == 200)
            break;
        // The begin was refused, so no job is ours; idle lets a signal during the pause below end
        // the client at once.
        enterPhase(JobPhase::idle);
        // Only a 409 whose body names a holder is worth a retry; any other refusal ends the job
        // here.
        std::optional<std::string> holder =
            reply.value().status == 409 ? activeHolder(reply.value().body) : std::nullopt;
        if (!holder) {
            result.end = JobEnd::unreachable;
            result.detail = "the daemon refused the begin: " + firstLine(reply.value().body);
            return result;
        }
        // Catches a signal the handler recorded while the begin was in flight, when the phase was
        // still opening.
        if (int signal = interruptSignal()) {
            result.end = JobEnd::interrupted;
            result.signal = signal;
            result.detail = "no job was opened";
            return result;
        }
        Clock::time_point now = Clock::now();
        if (options.waitSeconds <= 0 || now >= deadline) {
            result.end = JobEnd::refused;
            result.holder = *holder;
            return result;
        }
        if (!saidWaiting) {
            listener.waiting(*holder, options.waitSeconds);
            saidWaiting = true;
        }
        // The pauses grow as 100, 200, 400, 800, 1600 and then 3000 ms, each cut to the time left.
        // The last one thus ends near the deadline, and one more begin is tried before giving up.
        pause(
            std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
        wait = std::min(wait * 2, std::chrono::milliseconds(3000));
    }

    // The job is open: from here on it is either ended or abandoned.
    enterPhase(JobPhase::collecting, project.id, abortHint);
    // Works on result by reference and returns a copy. The end is set before abandon, which looks
    // at it to decide whether an unanswered abort may replace it.
    auto interrupted = [&](int signal) {
        result.end = JobEnd::interrupted;
        result.signal = signal;
        abandon(project, listener, options, result);
        enterPhase(JobPhase::idle);
        return result;
    };
    if (int signal = interruptSignal())
        return interrupted(signal);
    listener.opened();
    for (const InputFile& file : project.files) {
        if (file.chunk.empty())
            continue; // a file without documents adds nothing, and the daemon refuses it
        if (int signal = interruptSignal())
            return interrupted(signal);
        Result<Connection::Reply> reply = conn.post(file.chunk);
        if (reply && reply.value().status == 200)
            continue;
        // The daemon has no job left to close, so this path sends no abort.
        if (reply && reply.value().body.starts_with(noActiveJob)) {
            enterPhase(JobPhase::idle);
            result.end = JobEnd::lost;
            result.detail = "the daemon no longer holds the job for " + project.id + " (" +
                            firstLine(reply.value().body) + ")";
            return result;
        }
        // Asked before the failure is judged, so that a signal during the post is reported as
        // interrupted and not as noVerdict.
        if (int signal = interruptSignal())
            return interrupted(signal);
        result.end = JobEnd::noVerdict;
        abandon(project, listener, options, result,
                "cannot send " + file.path + " (" +
                    (reply ? firstLine(reply.value().body) : reply.error().text) + ")");
        enterPhase(JobPhase::idle);
        return result;
    }
    // The last point where an interrupt can still abandon the job; past it the end is sent.
    if (int signal = interruptSignal())
        return interrupted(signal);

    if (Result<void> sent = conn.send(endDocument(project.id)); !sent) {
        result.end = JobEnd::noVerdict;
        abandon(project, listener, options, result,
                "cannot send the end (" + sent.error().text + ")");
        enterPhase(JobPhase::idle);
        return result;
    }
    // The end is out: the run is the daemon's now and is never interrupted.
    enterPhase(JobPhase::running, project.id, abortHint);
    // A signal recorded between the last check and the change of phase is still waiting here. It
    // is treated as the handler treats one in the running phase: a message, no abort, and the
    // client stops following.
    if (int signal = interruptSignal()) {
        listener.notice("interrupted: the daemon completes the run for " + project.id +
                        " on its own (a run is never cut short)");
        result.end = JobEnd::interrupted;
        result.signal = signal;
        return result;
    }
    listener.running();
    std::string last;
    // last ends up as the final line whatever the status: under 200 it should hold the verdict,
    // otherwise it explains the refusal and is kept from the listener.
    Result<int> status = conn.readStreamed([&](int code, std::string_view line) {
        if (code == 200)
            listener.line(line);
        last.assign(line);
    });
    enterPhase(JobPhase::idle);
    if (!status) {
        result.end = JobEnd::noVerdict;
        result.detail = "the reply ended without a verdict (" + status.error().text + ")";
        return result;
    }
    if (status.value() != 200) {
        result.end = JobEnd::lost;
        result.detail = "the daemon no longer holds the job for " + project.id + " (" + last + ")";
        return result;
    }
    // A reply can be complete and have status 200 and still close with a line that is no verdict;
    // that counts as noVerdict.
    result.verdict = verdictOf(last);
    if (!result.verdict) {
        result.end = JobEnd::noVerdict;
        result.detail = "the reply ended without a verdict";
        return result;
    }
    result.end = JobEnd::verdict;
    return result;
}

} // namespace morl::client
