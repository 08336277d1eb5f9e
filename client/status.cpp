/*
 * Asks the daemon what it is doing and puts the answer into words. A small document is posted on a
 * connection, and parseStatus reads the mapping in the reply into a DaemonStatus, from which the
 * text, the JSON and the busy message are made. fetchStatus turns an unreachable daemon and an
 * unreadable answer both into errors, while askStatus keeps them apart and takes an absent daemon
 * for idle. waitWhile repeats fetchStatus on one connection with growing pauses.
 */
#include "status.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include <boost/json.hpp>

#include "connection.h"
#include "documents/document.h"
#include "model/protocol.h"
#include "output.h"
#include "text.h"

namespace morl::client {

namespace json = boost::json;

namespace {

// The id is a fixed word, not a project: the question is about the daemon, whichever project it
// works for.
std::string statusDocument() {
    Document doc;
    doc.Kind = std::string(statusKind);
    doc.ID = "status";
    return normalisedForm(doc);
}

void pause(std::chrono::milliseconds length) {
    // Split because nanosleep wants less than a second in the nanoseconds: 1500 ms become 1 s and
    // 500000000 ns.
    timespec rest{static_cast<time_t>(length.count() / 1000),
                  static_cast<long>(length.count() % 1000) * 1000000L};
    // A signal ends nanosleep early and leaves the remaining time in rest, so the loop sleeps just
    // that remainder.
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

Result<DaemonStatus> statusOf(const Connection::Reply& reply) {
    if (reply.status != 200)
        return Error{"not a status"};
    return parseStatus(reply.body);
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

} // namespace

Result<DaemonStatus> parseStatus(std::string_view body) {
    DocumentReader reader(body);
    Result<std::optional<Document>> read = reader.read();
    // Refuses a body that does not parse, one without a document, and a document without a
    // mapping.
    if (!read || !read.value() || !read.value()->Raw)
        return Error{"not a status"};
    DaemonStatus status;
    // Maps each known name to the field it fills. Unknown names and values of another type are
    // passed over, so extra entries in a reply do no harm.
    std::map<std::string_view, std::string*> texts = {{"state", &status.state},
                                                      {"project", &status.project},
                                                      {"since", &status.since},
                                                      {"action", &status.action}};
    std::map<std::string_view, std::optional<std::uint64_t>*> numbers = {
        {"chunks", &status.chunks}, {"bytes", &status.bytes}, {"done", &status.done}};
    for (const auto& [key, value] : *read.value()->Raw) {
        if (!key.is<std::string>())
            continue;
        const std::string& name = key.as<std::string>();
        if (auto text = texts.find(name); text != texts.end() && value.is<std::string>())
            *text->second = value.as<std::string>();
        auto number = numbers.find(name);
        if (number == numbers.end())
            continue;
        // A number may have been read as signed or unsigned; both are taken. A negative one leaves
        // the field unset.
        if (value.is<std::uint64_t>())
            *number->second = value.as<std::uint64_t>();
        else if (value.is<std::int64_t>() && value.as<std::int64_t>() >= 0)
            *number->second = static_cast<std::uint64_t>(value.as<std::int64_t>());
    }
    if (status.state == "idle")
        return status;
    // A reply without a state ends here too, as the field is then still empty. A missing "since"
    // is accepted.
    if ((status.state != "collecting" && status.state != "running") || status.project.empty())
        return Error{"not a status"};
    return status;
}

Result<DaemonStatus> fetchStatus(const std::string& socketPath) {
    Result<std::unique_ptr<Connection>> conn = Connection::open(socketPath);
    if (!conn)
        return conn.error();
    return fetchStatus(*conn.value());
}

Result<DaemonStatus> fetchStatus(Connection& conn) {
    Result<Connection::Reply> reply = conn.post(statusDocument());
    if (!reply)
        return reply.error();
    Result<DaemonStatus> status = statusOf(reply.value());
    if (!status) {
        const std::string& body = reply.value().body;
        // Quotes the first line of the answer in place of the bare "not a status", so that the
        // user sees what is listening there.
        return Error{"the daemon does not answer status requests (it answered: " +
                     body.substr(0, body.find('\n')) + ")"};
    }
    return status;
}

Result<std::optional<DaemonStatus>> askStatus(const std::string& socketPath) {
    Result<std::unique_ptr<Connection>> conn = Connection::open(socketPath);
    if (!conn) {
        if (int err = conn.error().errnum; err == ENOENT || err == ECONNREFUSED) {
            DaemonStatus idle;
            idle.state = "idle";
            return std::optional<DaemonStatus>(std::move(idle));
        }
        return conn.error();
    }
    Result<Connection::Reply> reply = conn.value()->post(statusDocument());
    if (!reply)
        return reply.error();
    Result<DaemonStatus> status = statusOf(reply.value());
    // The daemon did answer, so this is a success without a value: the caller must take it neither
    // for idle nor for a failed request.
    if (!status)
        return std::optional<DaemonStatus>();
    return std::optional<DaemonStatus>(std::move(status.value()));
}

// The status returned may still be busy, when the time ran out; callers have to test it again. An
// error from fetchStatus ends the wait at once.
Result<DaemonStatus> waitWhile(Connection& conn, int waitSeconds,
                               const std::function<bool(const DaemonStatus&)>& busy,
                               const std::function<void(const DaemonStatus&)>& onWait) {
    using Clock = std::chrono::steady_clock;
    // The steady clock keeps the deadline in place when the system time is changed.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(waitSeconds);
    std::chrono::milliseconds wait(100);
    bool saidWaiting = false;
    for (;;) {
        Result<DaemonStatus> status = fetchStatus(conn);
        if (!status || !busy(status.value()))
            return status;
        Clock::time_point now = Clock::now();
        // Tested after asking, so even a wait of 0 gets one answer.
        if (waitSeconds <= 0 || now >= deadline)
            return status;
        if (!saidWaiting) {
            onWait(status.value());
            saidWaiting = true;
        }
        // Pauses run 100, 200, 400, 800 and then 1000 ms, each cut to the time left. With
        // waitSeconds 1 and instant replies, the fourth is 300 ms instead of 800, which puts the
        // last question at the deadline.
        pause(
            std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
        wait = std::min(wait * 2, std::chrono::milliseconds(1000));
    }
}

std::string busyMessage(const DaemonStatus& status, const std::string& socketPath) {
    return "busy: project " + status.project + " is running since " + status.since +
           " (see morl status; " + abortCommand(socketPath, status.project) +
           " clears a job left open)";
}

std::string statusText(const DaemonStatus& status) {
    if (status.idle())
        return "idle: no job is open";
    std::string text = status.state + ": project " + status.project + " since " + status.since;
    // Counts the daemon left out are shown as 0. One chunk of 2048 bytes reads "1 chunk (2048
    // bytes) received".
    if (status.state == "collecting")
        return text + ", " + plural(status.chunks.value_or(0), "chunk", "chunks") + " (" +
               plural(status.bytes.value_or(0), "byte", "bytes") + ") received";
    text += ", " + plural(status.done.value_or(0), "action", "actions") + " done";
    if (!status.action.empty())
        text += ", now " + status.action;
    return text;
}

std::string statusJson(const DaemonStatus& status) {
    json::object out{{"state", status.state}};
    if (!status.idle()) {
        out["project"] = status.project;
        out["since"] = status.since;
    }
    // From here on an entry depends on whether its value is there, not on the state; what is
    // absent is left out rather than written as null.
    if (status.chunks)
        out["chunks"] = *status.chunks;
    if (status.bytes)
        out["bytes"] = *status.bytes;
    if (!status.action.empty())
        out["action"] = status.action;
    if (status.done)
        out["done"] = *status.done;
    return json::serialize(out);
}

int runStatus(const StatusOptions& options) {
    Result<DaemonStatus> status = fetchStatus(options.socketPath);
    if (!status) {
        say(status.error().text);
        // The same exit status whether the daemon could not be reached or gave no usable answer;
        // the message tells which.
        return 4;
    }
    writeOut((options.json ? statusJson(status.value()) : shownText(statusText(status.value()))) +
             "\n");
    return 0;
}

} // namespace morl::client
