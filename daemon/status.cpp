/*
 * Keeps a mutex-guarded record of the current job and renders it as YAML text on request. Each
 * writer takes lock_ and overwrites only the fields its transition changes; the others carry over
 * from earlier calls. A job is expected to go from collecting to running and then to idle, or back
 * to collecting through leftOpen(). text() copies the record under the lock and formats the copy
 * after releasing it.
 */
#include "status.h"

#include "documents/yaml/emitter.h"

namespace morl {

namespace {

// RFC 3339 in UTC, to the second.
std::string utcTime(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

// A text as the normalised form writes it: quoted wherever YAML would read it otherwise, a
// block below the key when it holds line feeds.
void appendEntry(std::string& out, std::string_view key, std::string_view text) {
    out.append(key).append(":");
    yaml::appendEntryValue(out, yaml::Value(std::string(text)), 0);
}

void appendEntry(std::string& out, std::string_view key, std::uint64_t number) {
    out.append(key).append(": ").append(std::to_string(number)).append("\n");
}

} // namespace

void JobStatus::idle() {
    std::lock_guard<std::mutex> guard(lock_);
    state_ = State::idle;
    project_.clear();
    action_.clear();
    // check_ and since_ may stay stale here: text() returns before reading them when idle, and
    // collecting() sets both.
    chunks_ = bytes_ = done_ = 0;
}

void JobStatus::collecting(std::string_view project, bool check) {
    std::time_t now = std::time(nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    state_ = State::collecting;
    check_ = check;
    project_.assign(project);
    since_ = now;
    chunks_ = bytes_ = done_ = 0;
    action_.clear();
}

void JobStatus::chunkStored(std::size_t bufferBytes) {
    std::lock_guard<std::mutex> guard(lock_);
    ++chunks_;
    // The argument is a running total, so it replaces the old value: chunks of 10 and 5 bytes
    // arrive as 10, then 15.
    bytes_ = bufferBytes;
}

void JobStatus::running(std::string_view project) {
    std::time_t now = std::time(nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    state_ = State::running;
    project_.assign(project);
    since_ = now;
    // chunks_ and bytes_ are left alone, so that they are still right if leftOpen() returns the
    // job to collecting.
    done_ = 0;
    action_.clear();
}

void JobStatus::leftOpen() {
    std::lock_guard<std::mutex> guard(lock_);
    state_ = State::collecting;
    action_.clear();
}

void JobStatus::actionStarted(std::string_view action, std::string_view id, std::string_view kind) {
    std::lock_guard<std::mutex> guard(lock_);
    // Reuses the string's capacity; "create", "web" and "file" give "create web (file)".
    action_.assign(action);
    action_.append(" ").append(id).append(" (").append(kind).append(")");
}

void JobStatus::actionEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    ++done_;
}

std::string JobStatus::text() const {
    State state;
    std::string project, action;
    std::time_t since;
    std::uint64_t chunks, bytes, done;
    bool check;
    {
        std::lock_guard<std::mutex> guard(lock_);
        state = state_;
        // The locals have no initial values, so an idle record must return before any of them is
        // used.
        if (state == State::idle)
            return "state: idle\n";
        check = check_;
        project = project_;
        action = action_;
        since = since_;
        chunks = chunks_;
        bytes = bytes_;
        done = done_;
    }
    std::string out;
    appendEntry(out, "state", state == State::collecting ? "collecting" : "running");
    appendEntry(out, "project", project);
    if (check)
        appendEntry(out, "job", "check");
    appendEntry(out, "since", utcTime(since));
    if (state == State::collecting) {
        appendEntry(out, "chunks", chunks);
        appendEntry(out, "bytes", bytes);
    } else {
        if (!action.empty())
            appendEntry(out, "action", action);
        appendEntry(out, "done", done);
    }
    return out;
}

} // namespace morl
