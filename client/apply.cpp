#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/json.hpp>

#include "apply_job.h"
#include "commands.h"
#include "events.h"
#include "interrupt.h"
#include "output.h"
#include "planner.h"
#include "source.h"
#include "state/paths.h"
#include "state/state.h"
#include "status.h"
#include "summary.h"
#include "text.h"

namespace morl::client {

namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

// The daemon's own words for a job that holds it, without the line feed.
std::string refusalText(const std::string& holder) {
    std::string text = activeJobReply(holder);
    text.pop_back();
    return text;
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

// Shows the reply of a job: the lines as they come (or JSON events: each line, and each action
// once the lines place its end), and from the state file read once the job is open, the plan
// that the events and the summary follow.
class ApplyListener : public JobListener {
public:
    ApplyListener(const Project& project, const ApplyOptions& options, const Masker& mask)
        : project_(project), options_(options), mask_(mask), docs_(project.documents()),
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
        Result<std::vector<Document>> stored = loadState(Paths{}, project_.id);
        if (stored) {
            stored_ = std::move(stored).value();
            plan_ = makePlan(stored_, docs_);
        } else {
            for (const std::string& line : unreadableState(project_.id, stored.error()))
                notice(line);
            notice("the summary counts only what the reply shows");
        }
    }

    // The end was sent: the run is the daemon's. A fleet's client learns from this event that
    // the run goes on whatever becomes of the connection.
    void running() override {
        tracker_.emplace(docs_, plan_ ? &*plan_ : nullptr, Clock::now());
        if (options_.json)
            writeEvent({{"type", "running"}, {"project", jsonText(project_.id)}});
    }

    void line(std::string_view text) override {
        std::vector<EntityEvent> events = tracker_->observe(text);
        std::string shown = mask_(text);
        if (options_.json) {
            if (!options_.quiet) {
                writeLineEvent(shown);
                for (const EntityEvent& event : events)
                    writeEvent(entityEventJson(event, mask_));
            }
            return;
        }
        if (options_.quiet)
            return;
        writeOut(lineInColour(shown) + "\n");
    }

    void notice(const std::string& text) override { say(mask_(text)); }

    // A line of the reply as the terminal shows it, the verdict in its colour.
    std::string lineInColour(std::string_view text) const {
        if (std::optional<Verdict> verdict = verdictOf(text))
            return paint(shownText(text), verdict->ok ? Colour::green : Colour::red, colour_);
        return shownText(text);
    }

    // The outcome once the verdict is in; with --json the events of the actions that only the
    // verdict places.
    RunSummary finish(const Verdict& verdict) {
        if (!tracker_)
            tracker_.emplace(docs_, plan_ ? &*plan_ : nullptr, Clock::now());
        std::vector<EntityEvent> events;
        RunSummary summary =
            tracker_->finish(verdict.ok, isSaveFailure(verdict.message, statePath_), events);
        if (options_.json && !options_.quiet)
            for (const EntityEvent& event : events)
                writeEvent(entityEventJson(event, mask_));
        return summary;
    }

    const std::string& statePath() const { return statePath_; }
    // Whether whenOpened failed and the job was abandoned.
    bool abandoned() const { return abandoned_; }

private:
    const Project& project_;
    const ApplyOptions& options_;
    const Masker& mask_;
    std::vector<const Document*> docs_;
    bool colour_;
    std::string statePath_;
    std::vector<Document> stored_;
    std::optional<Plan> plan_;
    std::optional<RunTracker> tracker_;
    bool abandoned_ = false;
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The reason a failed run gives: the verdict, and the entity it names.
std::string failedReason(const std::string& message, const std::optional<FailedEntity>& failed) {
    if (!failed)
        return message;
    std::string_view why = message;
    if (why.starts_with(failureLead))
        why.remove_prefix(failureLead.size());
    return failedText(*failed) + " failed: " + std::string(why);
}

void writeEndEvents(const ApplyOptions& options, const std::string& projectID,
                    const std::string& message, VerdictClass verdict, const Counts& counts,
                    const std::optional<FailedEntity>& failed, double seconds, const Masker& mask,
                    bool ok = false, bool saveFailed = false) {
    if (!options.json)
        return;
    json::object event{{"type", "verdict"},
                       {"ok", ok},
                       {"class", className(verdict)},
                       {"message", jsonText(mask(message))},
                       {"summary", countsJson(counts)}};
    if (failed)
        event["failed"] = failedJson(*failed);
    if (saveFailed)
        event["saveFailed"] = true;
    writeEvent(event);
    SummaryRow row{std::nullopt,
                   verdict,
                   ok ? "succeeded" : className(verdict),
                   countsJson(counts),
                   seconds,
                   ok ? "" : failedReason(message, failed),
                   failed};
    writeEvent(summaryEvent(projectID, {row}, mask));
}

// What a destroy did: its deletes alone.
std::string destroyText(const Counts& c) {
    std::string text = std::to_string(c.deleted) + " removed, " + std::to_string(c.kept) +
                       " kept, " + std::to_string(c.alreadyGone) + " already gone";
    if (c.failed > 0)
        text += ", " + std::to_string(c.failed) + " failed";
    return text;
}

} // namespace

std::string failedRunReason(const std::string& message, const std::optional<FailedEntity>& failed) {
    return failedReason(message, failed);
}

void writeApplyEndEvent(const ApplyOptions& options, const std::string& message,
                        VerdictClass verdict) {
    std::string project = options.project.project.value_or("");
    writeEndEvents(options, project, message, verdict, {}, std::nullopt, 0, Masker());
}

JobReport runProjectJob(const Project& project, const ApplyOptions& options, const Masker& mask,
                        JobKind kind) {
    ExitCodes codes{options.detailedExitCodes};
    JobReport report;
    const Clock::time_point began = Clock::now();
    auto end = [&](int status, const std::string& message, VerdictClass verdict) {
        writeEndEvents(options, project.id, message, verdict, {}, std::nullopt, secondsSince(began),
                       mask);
        report.status = status;
        return report;
    };

    Result<std::unique_ptr<Connection>> conn = Connection::open(options.socketPath);
    if (!conn) {
        say(conn.error().text);
        return end(codes.unreachable(), conn.error().text, VerdictClass::unreachable);
    }
    // Asked before the begin, which would wait for another job's run without a word; on the
    // job's own connection. The daemon's lock still settles a race between two clients that
    // both saw it idle.
    Result<DaemonStatus> status = waitWhile(
        *conn.value(), options.waitSeconds, [](const DaemonStatus& s) { return !s.idle(); },
        [&](const DaemonStatus& s) {
            say("waiting up to " + std::to_string(options.waitSeconds) +
                " s for the job of project " + s.project + " to end");
        });
    if (status && !status.value().idle()) {
        say(busyMessage(status.value(), options.socketPath));
        // Machines read the daemon's own words for a job that holds it, as after a refusal.
        return end(codes.refused(), refusalText(status.value().project), VerdictClass::busy);
    }
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
    int waitLeft = std::max(0, options.waitSeconds - static_cast<int>(waited.count()));
    JobOptions jobOptions{options.socketPath, waitLeft,
                          beginDocument(project.id, project.pwd,
                                        jobSource(options.source, options.bundled, project.pwd))};
    ApplyListener listener(project, options, mask);
    JobResult result = runJob(*conn.value(), project, listener, jobOptions);

    switch (result.end) {
    case JobEnd::verdict: {
        const Verdict& verdict = *result.verdict;
        RunSummary summary = listener.finish(verdict);
        report.verdict = true;
        report.ok = verdict.ok;
        report.summary = summary;
        if (options.quiet && !options.json)
            writeOut(listener.lineInColour(mask(std::string(verdictMark) + verdict.message)) +
                     "\n");
        writeEndEvents(options, project.id, verdict.message,
                       verdict.ok ? VerdictClass::succeeded : VerdictClass::failed, summary.counts,
                       summary.failed, secondsSince(began), mask, verdict.ok, summary.saveFailed);
        bool colour = colourWanted(STDERR_FILENO);
        std::string text =
            project.id + ": " +
            (kind == JobKind::destroy ? destroyText(summary.counts) : summaryText(summary.counts));
        if (summary.failed)
            text += ": " + failedText(*summary.failed);
        if (summary.counts.failed > 0)
            say(mask(text), Colour::red, colour);
        else
            say(mask(text));
        if (summary.saveFailed)
            say("every action ran, but the state file " + listener.statePath() +
                " could not be saved: the next apply works from the old state and runs them "
                "again");
        if (summary.stopped && summary.failed)
            say(mask("the run stopped at " + failedText(*summary.failed) +
                     ": the state records what it completed, and the next apply takes up " +
                     summary.failed->id + " and what came after it"));
        else if (summary.stopped && !summary.unconfirmed.empty()) {
            std::string ids;
            for (const std::string& id : summary.unconfirmed)
                ids += (ids.empty() ? "" : ", ") + id;
            say(mask("the run stopped at a failure of one of " + ids +
                     " (the daemon does not say which)"));
        }
        report.status = codes.verdict(verdict.ok, summary.changed);
        return report;
    }
    case JobEnd::refused:
        say(refusalText(result.holder));
        say("if that job is stuck, clear it with: " +
            abortCommand(options.socketPath, result.holder));
        return end(codes.refused(), refusalText(result.holder), VerdictClass::busy);
    case JobEnd::lost:
        if (listener.abandoned())
            result.detail = "the job for " + project.id + " was abandoned";
        say(result.detail + "; nothing was applied");
        return end(codes.verdict(false, false), result.detail, VerdictClass::failed);
    case JobEnd::notUnderstood:
    case JobEnd::unreachable:
    case JobEnd::noVerdict:
        // Without a detail the job code has said what happened already.
        if (!result.detail.empty())
            say(result.detail);
        return end(codes.unreachable(),
                   result.detail.empty() ? "the job was abandoned" : result.detail,
                   VerdictClass::unreachable);
    case JobEnd::interrupted:
        if (!result.detail.empty())
            say("interrupted: " + result.detail);
        return end(ExitCodes::interrupted(result.signal),
                   "interrupted: " + (result.detail.empty() ? "the job was abandoned; nothing "
                                                              "was applied"
                                                            : result.detail),
                   VerdictClass::interrupted);
    }
    return end(codes.unreachable(), "no verdict", VerdictClass::unreachable);
}

int runApply(const ApplyOptions& options) {
    ExitCodes codes{options.detailedExitCodes};
    installInterruptHandlers();

    Result<Project> collected = collectProject(options.project);
    if (!collected) {
        say(collected.error().text);
        writeApplyEndEvent(options, collected.error().text, VerdictClass::rejected);
        return codes.input();
    }
    Project& project = collected.value();
    if (Result<void> read = readProject(project); !read) {
        sayLines(read.error().text);
        say("nothing was sent");
        writeApplyEndEvent(options, read.error().text.substr(0, read.error().text.find('\n')),
                           VerdictClass::rejected);
        return codes.input();
    }
    Masker mask(sensitiveValuesOf(project));
    std::string source = jobSource(options.source, options.bundled, project.pwd);
    if (Result<void> same = checkProjectSource(project.id, source, options.adopt); !same) {
        say(same.error().text);
        say("nothing was sent");
        writeApplyEndEvent(options, same.error().text, VerdictClass::rejected);
        return codes.input();
    }
    // A state file that does not decode fails the run before any action: say so now, naming
    // the file, rather than let the verdict read like an error in the project's own files.
    if (Result<std::vector<Document>> stored = loadState(Paths{}, project.id);
        !stored && isDecodingError(stored.error())) {
        for (const std::string& line : unreadableState(project.id, stored.error()))
            say(line);
        say("nothing was sent");
        writeApplyEndEvent(options, unreadableState(project.id, stored.error()).front(),
                           VerdictClass::failed);
        return codes.verdict(false, false);
    }
    return runProjectJob(project, options, mask).status;
}

} // namespace morl::client
