#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include <boost/json.hpp>

#include "commands.h"
#include "interrupt.h"
#include "output.h"
#include "planner.h"
#include "state/paths.h"
#include "state/state.h"
#include "status.h"
#include "summary.h"
#include "text.h"

namespace morl::client {

namespace json = boost::json;

namespace {

// The daemon's own words for a job that holds it, without the line feed.
std::string refusalText(const std::string& holder) {
    std::string text = activeJobReply(holder);
    text.pop_back();
    return text;
}

// Enough of a file's identity to tell whether it was replaced: the daemon saves a state file
// by renaming a new file onto it.
struct FileStamp {
    bool known = false; // the file could be looked at (it exists, or surely does not)
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
};

FileStamp stampOf(const std::string& path) {
    FileStamp stamp;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        stamp.known = stamp.exists = true;
        stamp.device = info.st_dev;
        stamp.inode = info.st_ino;
        stamp.modified = info.st_mtim;
    } else {
        stamp.known = errno == ENOENT || errno == ENOTDIR;
    }
    return stamp;
}

std::optional<bool> replaced(const FileStamp& before, const FileStamp& after) {
    if (!before.known || !after.known)
        return std::nullopt;
    if (!after.exists)
        return false;
    return !before.exists || before.device != after.device || before.inode != after.inode ||
           before.modified.tv_sec != after.modified.tv_sec ||
           before.modified.tv_nsec != after.modified.tv_nsec;
}

json::object countsObject(const Counts& c) {
    return {{"created", c.created},     {"updated", c.updated},        {"deleted", c.deleted},
            {"unchanged", c.unchanged}, {"repaired", c.repaired},      {"skipped", c.skipped},
            {"failed", c.failed},       {"unconfirmed", c.unconfirmed}};
}

void writeEvent(const json::object& event) {
    writeOut(json::serialize(event) + "\n");
}

// A line event that a fleet's client takes whole: one that would be longer than the longest
// line it takes carries the longest start of the text that fits, and the marker follows, as
// after a script's long line.
void writeLineEvent(std::string_view text) {
    auto event = [](std::string_view t) {
        return json::serialize(json::object{{"type", "line"}, {"text", jsonText(t)}});
    };
    std::string whole = event(text);
    if (whole.size() <= maxLineBytes) {
        writeOut(whole + "\n");
        return;
    }
    std::size_t fits = 0, over = text.size();
    while (over - fits > 1) {
        std::size_t middle = fits + (over - fits) / 2;
        (event(text.substr(0, middle)).size() <= maxLineBytes ? fits : over) = middle;
    }
    // Not in the middle of a character.
    while (fits > 0 && (static_cast<unsigned char>(text[fits]) & 0xc0) == 0x80)
        --fits;
    writeOut(event(text.substr(0, fits)) + "\n" + event(lineCutMarker()) + "\n");
}

const char* eventType(LineKind kind) {
    switch (kind) {
    case LineKind::unchanged:
        return "unchanged";
    case LineKind::drift:
        return "drift";
    case LineKind::blocked:
        return "blocked";
    case LineKind::skipped:
        return "skipped";
    case LineKind::failed:
        return "failed";
    case LineKind::triggered:
        return "triggered";
    case LineKind::text:
        break;
    }
    return "line";
}

// Shows the reply of apply's job: the lines as they come (or JSON events), and from the state
// file read once the job is open, the plan that the summary counts against.
class ApplyListener : public JobListener {
public:
    ApplyListener(const Project& project, const ApplyOptions& options)
        : project_(project), options_(options), docs_(project.documents()),
          colour_(colourWanted(STDOUT_FILENO)) {}

    void opened() override {
        if (options_.whenOpened) {
            if (Result<void> r = options_.whenOpened(); !r) {
                // The data chunks that follow are refused, so nothing runs.
                notice(r.error().text);
                abandoned_ = true;
                Result<Connection::Reply> reply = postAbort(options_.socketPath, project_.id);
                if (!reply || reply.value().status != 200)
                    notice("could not abandon the job for " + project_.id +
                           "; if it is still open, clear it with: " +
                           abortCommand(options_.socketPath, project_.id));
            }
        }
        statePath_ = stateFilePath(Paths{}, project_.id);
        before_ = stampOf(statePath_);
        Result<std::vector<Document>> stored = loadState(Paths{}, project_.id);
        if (stored) {
            stored_ = std::move(stored).value();
            plan_ = makePlan(stored_, docs_);
        } else {
            for (const std::string& line : unreadableState(project_.id, stored.error()))
                notice(line);
            notice("the summary counts only what the reply shows");
        }
        tracker_.emplace(docs_, plan_ ? &*plan_ : nullptr);
    }

    // The end was sent: the run is the daemon's. A fleet's client learns from this event that
    // the run goes on whatever becomes of the connection.
    void running() override {
        if (options_.json)
            writeEvent({{"type", "running"}, {"project", project_.id}});
    }

    void line(std::string_view text) override {
        RecognisedLine seen = tracker_->observe(text);
        if (options_.json) {
            if (!options_.quiet) {
                writeLineEvent(text);
                if (seen.kind != LineKind::text)
                    writeEvent({{"type", eventType(seen.kind)}, {"id", seen.id}});
            }
            return;
        }
        if (options_.quiet)
            return;
        std::string out = lineInColour(text);
        out.push_back('\n');
        writeOut(out);
    }

    // A line of the reply as the terminal shows it, the verdict in its colour.
    std::string lineInColour(std::string_view text) const {
        if (std::optional<Verdict> verdict = verdictOf(text))
            return paint(shownText(text), verdict->ok ? Colour::green : Colour::red, colour_);
        return shownText(text);
    }

    std::optional<bool> stateSaved() const {
        if (!plan_)
            return std::nullopt;
        return replaced(before_, stampOf(statePath_));
    }

    RunSummary finish(const Verdict& verdict) const {
        return tracker_->finish(verdict.ok, stateSaved(),
                                isSaveFailure(verdict.message, statePath_));
    }

    // The kind of the job's document with id, if the job sent one.
    std::string kindOf(std::string_view id) const {
        for (const Document* doc : docs_)
            if (doc->ID == id)
                return doc->Kind;
        return "";
    }

    const std::string& statePath() const { return statePath_; }

    // Whether whenOpened failed and the job was abandoned.
    bool abandoned() const { return abandoned_; }

private:
    const Project& project_;
    const ApplyOptions& options_;
    std::vector<const Document*> docs_;
    bool colour_;
    std::string statePath_;
    FileStamp before_;
    std::vector<Document> stored_;
    std::optional<Plan> plan_;
    std::optional<RunTracker> tracker_;
    bool abandoned_ = false;
};

} // namespace

void writeApplyEndEvent(const ApplyOptions& options, const std::string& message) {
    if (options.json)
        writeEvent({{"type", "verdict"},
                    {"ok", false},
                    {"message", jsonText(message)},
                    {"summary", countsObject({})}});
}

int runApply(const ApplyOptions& options) {
    ExitCodes codes{options.detailedExitCodes};
    installInterruptHandlers();

    Result<Project> collected = collectProject(options.project);
    if (!collected) {
        say(collected.error().text);
        return codes.input();
    }
    Project& project = collected.value();
    if (Result<void> read = readProject(project); !read) {
        std::string_view text = read.error().text;
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            say(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        say("nothing was sent");
        return codes.input();
    }
    // A state file that does not decode fails the run before any action: say so now, naming
    // the file, rather than let the verdict read like an error in the project's own files.
    if (Result<std::vector<Document>> stored = loadState(Paths{}, project.id);
        !stored && isDecodingError(stored.error())) {
        for (const std::string& line : unreadableState(project.id, stored.error()))
            say(line);
        say("nothing was sent");
        writeApplyEndEvent(options, unreadableState(project.id, stored.error()).front());
        return codes.verdict(false, false);
    }

    Result<std::unique_ptr<Connection>> conn = Connection::open(options.socketPath);
    if (!conn) {
        say(conn.error().text);
        writeApplyEndEvent(options, conn.error().text);
        return codes.unreachable();
    }
    // Asked before the begin, which would wait for another job's run without a word; on the
    // job's own connection. The daemon's lock still settles a race between two clients that
    // both saw it idle.
    auto asked = std::chrono::steady_clock::now();
    Result<DaemonStatus> status = waitWhile(
        *conn.value(), options.waitSeconds, [](const DaemonStatus& s) { return !s.idle(); },
        [&](const DaemonStatus& s) {
            say("waiting up to " + std::to_string(options.waitSeconds) +
                " s for the job of project " + s.project + " to end");
        });
    if (status && !status.value().idle()) {
        say(busyMessage(status.value(), options.socketPath));
        // Machines read the daemon's own words for a job that holds it, as after a refusal.
        writeApplyEndEvent(options, refusalText(status.value().project));
        return codes.refused();
    }
    auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
    int waitLeft = std::max(0, options.waitSeconds - static_cast<int>(waited.count()));
    JobOptions jobOptions{options.socketPath, waitLeft};
    ApplyListener listener(project, options);
    JobResult result = runJob(*conn.value(), project, listener, jobOptions);

    switch (result.end) {
    case JobEnd::verdict: {
        RunSummary summary = listener.finish(*result.verdict);
        if (options.quiet && !options.json)
            writeOut(listener.lineInColour(std::string(verdictMark) + result.verdict->message) +
                     "\n");
        if (options.json) {
            // The failure that ended the run, named before the verdict that reports it.
            if (!summary.failedID.empty()) {
                writeEvent({{"type", "failed"},
                            {"id", summary.failedID},
                            {"kind", listener.kindOf(summary.failedID)},
                            {"fatal", true}});
            } else if (!summary.failedCandidates.empty()) {
                json::array ids;
                for (const std::string& id : summary.failedCandidates)
                    ids.push_back(json::value(id));
                writeEvent({{"type", "failed"}, {"candidates", ids}, {"fatal", true}});
            }
            if (summary.saveFailed)
                writeEvent({{"type", "save-failed"},
                            {"path", listener.statePath()},
                            {"message", jsonText(result.verdict->message)}});
            json::object verdict{{"type", "verdict"},
                                 {"ok", result.verdict->ok},
                                 {"message", jsonText(result.verdict->message)},
                                 {"summary", countsObject(summary.counts)}};
            if (!summary.failedID.empty())
                verdict["failedId"] = summary.failedID;
            if (summary.saveFailed)
                verdict["saveFailed"] = true;
            writeEvent(verdict);
        }
        bool colour = colourWanted(STDERR_FILENO);
        std::string text = project.id + ": " + summaryText(summary.counts);
        if (summary.counts.failed > 0)
            say(text, Colour::red, colour);
        else
            say(text);
        if (summary.saveFailed)
            say("every action ran, but the state file " + listener.statePath() +
                " could not be saved: the next apply works from the old state and runs them "
                "again");
        if (summary.stopped)
            say("the run stopped at a failure" +
                (summary.failedID.empty() ? std::string() : " of " + summary.failedID) +
                " and saved no state: the next apply runs the same actions again");
        return codes.verdict(result.verdict->ok, summary.changed);
    }
    case JobEnd::refused:
        say(refusalText(result.holder));
        say("if that job is stuck, clear it with: " +
            abortCommand(options.socketPath, result.holder));
        writeApplyEndEvent(options, refusalText(result.holder));
        return codes.refused();
    case JobEnd::lost:
        if (listener.abandoned())
            result.detail = "the job for " + project.id + " was abandoned";
        say(result.detail + "; nothing was applied");
        writeApplyEndEvent(options, result.detail);
        return codes.verdict(false, false);
    case JobEnd::unreachable:
    case JobEnd::noVerdict:
        // Without a detail the job code has said what happened already.
        if (!result.detail.empty())
            say(result.detail);
        writeApplyEndEvent(options,
                           result.detail.empty() ? "the job was abandoned" : result.detail);
        return codes.unreachable();
    case JobEnd::interrupted:
        if (!result.detail.empty())
            say("interrupted: " + result.detail);
        return ExitCodes::interrupted(result.signal);
    }
    return codes.unreachable();
}

} // namespace morl::client
