// morl check: what apply would do, found on the machine itself.
#include "check.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include <boost/json.hpp>

#include "commands.h"
#include "events.h"
#include "interrupt.h"
#include "json_fields.h"
#include "model/replies.h"
#include "output.h"
#include "sensitive.h"
#include "source.h"
#include "state/paths.h"
#include "state/state.h"
#include "status.h"
#include "text.h"

namespace morl::client {

namespace json = boost::json;

// Most kinds raise one counter, but updatedEveryRun raises two, since everyRun is a part of
// inSync. One drifted and one updatedEveryRun line give drifted 1, inSync 1, everyRun 1 and
// differences() 1. wouldTrigger raises trigger alone, which differences() leaves out too.
void CheckCounts::add(CheckLineKind kind) {
    switch (kind) {
    case CheckLineKind::wouldDelete:
        ++remove;
        break;
    case CheckLineKind::wouldCreate:
        ++create;
        break;
    case CheckLineKind::wouldUpdate:
        ++update;
        break;
    case CheckLineKind::inSync:
        ++inSync;
        break;
    case CheckLineKind::drifted:
        ++drifted;
        break;
    case CheckLineKind::updatedEveryRun:
        ++inSync;
        ++everyRun;
        break;
    case CheckLineKind::wouldTrigger:
        ++trigger;
        break;
    }
}

std::string checkSummaryText(std::string_view project, const CheckCounts& c) {
    std::string text = std::string(project) + ": " + std::to_string(c.drifted) + " drifted, " +
                       std::to_string(c.create) + " to create, " + std::to_string(c.update) +
                       " to update, " + std::to_string(c.remove) + " to delete, " +
                       std::to_string(c.inSync) + " in sync";
    // These updates are already within the in sync figure: inSync 3 with everyRun 1 reads "3 in
    // sync, 1 updated on every run" and means three documents, not four.
    if (c.everyRun > 0)
        text += ", " + std::to_string(c.everyRun) + " updated on every run";
    if (c.trigger > 0)
        text += ", " + std::to_string(c.trigger) + " triggered updates";
    return text;
}

// The keys must stay the ones checkCountsOf reads; remove travels as "delete". "differences" is
// derived from the other counts and written for readers of the JSON only.
json::object checkCountsJson(const CheckCounts& c) {
    return {{"drifted", c.drifted}, {"create", c.create},
            {"update", c.update},   {"delete", c.remove},
            {"inSync", c.inSync},   {"everyRun", c.everyRun},
            {"trigger", c.trigger}, {"differences", c.differences()}};
}

// The inverse of checkCountsJson. It skips "differences", which differences() works out again from
// the four counters it sums.
CheckCounts checkCountsOf(const json::object& c) {
    CheckCounts counts;
    counts.drifted = countOf(c, "drifted");
    counts.create = countOf(c, "create");
    counts.update = countOf(c, "update");
    counts.remove = countOf(c, "delete");
    counts.inSync = countOf(c, "inSync");
    counts.everyRun = countOf(c, "everyRun");
    counts.trigger = countOf(c, "trigger");
    return counts;
}

// Two kinds share "would_update", so the name alone does not give the kind back:
// CheckListener::event adds the reason "blocks" to tell them apart.
const char* checkEventName(CheckLineKind kind) {
    switch (kind) {
    case CheckLineKind::wouldDelete:
        return "would_delete";
    case CheckLineKind::wouldCreate:
        return "would_create";
    case CheckLineKind::wouldUpdate:
    case CheckLineKind::updatedEveryRun:
        return "would_update";
    case CheckLineKind::inSync:
        return "in_sync";
    case CheckLineKind::drifted:
        return "drifted";
    case CheckLineKind::wouldTrigger:
        return "would_trigger";
    }
    return "";
}

// Tries each kind's name in turn, with updatedEveryRun left out of the list because it shares its
// name with wouldUpdate. "would_update" with "blocks" gives updatedEveryRun, with another reason
// wouldUpdate; a type such as "verdict" matches nothing and gives nullopt. The reason is ignored
// for the other types.
std::optional<CheckLineKind> checkEventKind(std::string_view type, std::string_view reason) {
    for (CheckLineKind kind :
         {CheckLineKind::wouldDelete, CheckLineKind::wouldCreate, CheckLineKind::wouldUpdate,
          CheckLineKind::inSync, CheckLineKind::drifted, CheckLineKind::wouldTrigger})
        if (type == checkEventName(kind))
            return kind == CheckLineKind::wouldUpdate && reason == "blocks"
                       ? CheckLineKind::updatedEveryRun
                       : kind;
    return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;

// The lines a compare may print before its verdict line that the client keeps to show under
// the entity: more are counted, not kept.
constexpr std::size_t maxKeptLines = 500;

// Turns the check's verdict line into the general Verdict that runJob is given a parser for;
// nullopt means the line is not a verdict.
std::optional<Verdict> checkVerdict(std::string_view line) {
    std::optional<CheckVerdict> v = checkVerdictOf(line);
    if (!v)
        return std::nullopt;
    return Verdict{v->ok, v->message};
}

// Shows a check's reply: each difference under its entity, or one JSON event per document.
class CheckListener : public JobListener {
public:
    // The listener keeps references to all three arguments, so they must outlive it. Where an id
    // occurs twice, try_emplace keeps the first entry.
    CheckListener(const Project& project, const CheckOptions& options, const Masker& mask)
        : project_(project), options_(options), mask_(mask) {
        for (const Document* doc : project.documents())
            kinds_.try_emplace(doc->ID, doc->Kind);
        for (const auto& [doc, origin] : originsOf(project))
            origins_.try_emplace(doc->ID, origin);
    }

    // The kinds of the documents a check would delete are those of the state.
    void opened() override {
        // A state that cannot be loaded is not an error here: storedKinds_ stays empty, and the
        // events of deletes then carry an empty kind.
        if (Result<std::vector<Document>> stored = loadState(Paths{}, project_.id))
            for (const Document& doc : stored.value())
                storedKinds_.try_emplace(doc.ID, doc.Kind);
    }

    // What a compare prints comes before the line that names its entity, so unrecognised lines
    // wait in kept_ until a check line claims them. Given "a", "b" and then a drifted line, both
    // are shown under that entity, and the next one starts with nothing kept.
    void line(std::string_view text) override {
        if (checkVerdictOf(text))
            return; // the verdict is shown once the reply has ended
        std::optional<CheckLine> seen = recogniseCheckLine(text);
        if (!seen) {
            // Lines are masked on their way in, so event() and show() print kept_ without masking
            // it again.
            if (kept_.size() < maxKeptLines)
                kept_.push_back(mask_(text));
            else
                ++dropped_;
            return;
        }
        // Counting comes before the output options are looked at, because the summary and the exit
        // status need the counts in quiet runs too.
        counts_.add(seen->kind);
        // With 503 lines printed, 500 are kept, dropped_ is 3 and the entity's output ends in "(3
        // more lines)".
        if (dropped_ > 0)
            kept_.push_back("(" + std::to_string(dropped_) + " more lines)");
        if (options_.json)
            event(*seen);
        else if (!options_.quiet)
            show(text, *seen);
        // Cleared whatever the kind, even if nothing was shown, so that one entity's output never
        // appears under the next. What kept_ holds at the end of the reply therefore came after
        // the last check line, which is what leftOver() gives.
        kept_.clear();
        dropped_ = 0;
    }

    void notice(const std::string& text) override { say(mask_(text)); }

    const CheckCounts& counts() const { return counts_; }
    // What the compare that could not tell printed.
    const std::vector<std::string>& leftOver() const { return kept_; }

private:
    // Where a document that a loop or a module made came from; empty for any other.
    std::string originOf(std::string_view id, CheckLineKind kind) const {
        // origins_ is built from the project's own documents, while a delete concerns one known
        // from the stored state.
        if (kind == CheckLineKind::wouldDelete)
            return "";
        auto it = origins_.find(std::string(id));
        return it == origins_.end() ? "" : it->second;
    }

    // Deletes are looked up in the stored state's kinds, the rest in the project's. An id found in
    // neither gives an empty kind.
    std::string kindOf(std::string_view id, CheckLineKind kind) const {
        const auto& kinds = kind == CheckLineKind::wouldDelete ? storedKinds_ : kinds_;
        auto it = kinds.find(std::string(id));
        return it == kinds.end() ? "" : it->second;
    }

    void event(const CheckLine& seen) const {
        // With both json and quiet set, the events per document are left out, but writeCheckEnd
        // still writes the verdict and the summary.
        if (options_.quiet)
            return;
        json::object e{{"type", checkEventName(seen.kind)},
                       {"kind", jsonText(kindOf(seen.id, seen.kind))},
                       {"id", jsonText(mask_(seen.id))}};
        if (std::string origin = originOf(seen.id, seen.kind); !origin.empty())
            e["origin"] = jsonText(origin);
        if (seen.kind == CheckLineKind::updatedEveryRun)
            e["reason"] = "blocks";
        // Only a drifted event has "lines", and the array is empty when the compare printed
        // nothing.
        if (seen.kind == CheckLineKind::drifted) {
            json::array lines;
            for (const std::string& line : kept_)
                lines.push_back(json::value(jsonText(line)));
            e["lines"] = std::move(lines);
        }
        writeEvent(e);
    }

    // Differences only: an entity in sync says nothing, one that drifted shows what its
    // compare printed beneath it.
    void show(std::string_view text, const CheckLine& seen) const {
        if (seen.kind == CheckLineKind::inSync)
            return;
        // The text is masked before shownText works on it, so the masker sees it as the daemon
        // sent it.
        std::string out = shownText(mask_(text)) + "\n";
        if (std::string origin = originOf(seen.id, seen.kind); !origin.empty())
            out += "    from " + shownText(mask_(origin)) + "\n";
        if (seen.kind == CheckLineKind::drifted)
            for (const std::string& line : kept_)
                out += "    " + shownText(line) + "\n";
        writeOut(out);
    }

    const Project& project_;
    const CheckOptions& options_;
    const Masker& mask_;
    std::map<std::string, std::string, std::less<>> kinds_, storedKinds_, origins_;
    CheckCounts counts_;
    std::vector<std::string> kept_;
    std::size_t dropped_ = 0;
};

// The daemon's own words for a job that holds it, without the line feed.
std::string busyText(const std::string& holder) {
    // Without a line feed, find gives npos and substr keeps the whole text.
    std::string text = activeJobReply(holder);
    return text.substr(0, text.find('\n'));
}

// The verdict and summary events of a check on this machine.
void writeCheckEnd(const CheckOptions& options, const std::string& project, VerdictClass verdict,
                   const std::string& message, const CheckCounts& counts, double seconds,
                   const Masker& mask) {
    // Does nothing in text mode, so callers need not test for JSON themselves.
    if (!options.json)
        return;
    writeEvent({{"type", "verdict"},
                {"ok", verdict == VerdictClass::succeeded},
                {"class", className(verdict)},
                {"message", jsonText(mask(message))},
                {"counts", checkCountsJson(counts)}});
    // A succeeded check can still have found differences, so the row's outcome depends on the
    // counts: 2 drifted gives "differences", none gives "in sync". Any other verdict gives its
    // class name, and only then is the message passed on.
    SummaryRow row{std::nullopt,
                   verdict,
                   verdict == VerdictClass::succeeded
                       ? (counts.differences() > 0 ? "differences" : "in sync")
                       : className(verdict),
                   checkCountsJson(counts),
                   seconds,
                   verdict == VerdictClass::succeeded ? "" : message,
                   std::nullopt};
    writeEvent(summaryEvent(project, {row}, mask));
}

} // namespace

// Everything that can be refused locally is checked before the daemon is contacted. After that the
// job runs with a CheckListener gathering the counts, and the way it ended picks the exit status.
// Ends without a verdict go through fail, so that JSON and quiet output still get their closing
// lines.
int runCheck(const CheckOptions& options) {
    installInterruptHandlers();
    const Clock::time_point began = Clock::now();
    // Starts as the project named in the options, if any, so that a failure to collect the project
    // can still name it. fail holds it by reference and sees the collected id once that is set.
    std::string projectID = options.project.project.value_or("");
    // Reports the end with empty counts and hands status back, so that a caller can return the
    // call itself.
    auto fail = [&](int status, VerdictClass verdict, const std::string& message,
                    const Masker& mask = Masker()) {
        writeCheckEnd(options, projectID, verdict, message, {},
                      std::chrono::duration<double>(Clock::now() - began).count(), mask);
        if (options.quiet && !options.json && !projectID.empty())
            writeOut(shownText(projectID) + ": check " + className(verdict) + ": " +
                     shownText(mask(message)) + "\n");
        return status;
    };

    Result<Project> collected = collectProject(options.project);
    if (!collected) {
        say(collected.error().text);
        return fail(checkStatus::failed, VerdictClass::rejected, collected.error().text);
    }
    Project& project = collected.value();
    projectID = project.id;
    if (Result<void> read = readProject(project); !read) {
        sayLines(read.error().text);
        say("nothing was sent");
        // The error may run over several lines: sayLines shows them all, while the verdict's
        // message takes only the first.
        return fail(checkStatus::failed, VerdictClass::rejected,
                    read.error().text.substr(0, read.error().text.find('\n')));
    }
    Masker mask(sensitiveValuesOf(project));
    std::string source = jobSource(options.source, options.bundled, project.pwd);
    if (Result<void> same = checkProjectSource(project.id, source, options.adopt); !same) {
        say(same.error().text);
        say("nothing was sent");
        return fail(checkStatus::failed, VerdictClass::rejected, same.error().text);
    }

    Result<std::unique_ptr<Connection>> conn = Connection::open(options.socketPath);
    if (!conn) {
        say(conn.error().text);
        return fail(checkStatus::unreachable, VerdictClass::unreachable, conn.error().text);
    }
    Result<DaemonStatus> status = waitWhile(
        *conn.value(), options.waitSeconds, [](const DaemonStatus& s) { return !s.idle(); },
        [&](const DaemonStatus& s) {
            say("waiting up to " + std::to_string(options.waitSeconds) +
                " s for the job of project " + s.project + " to end");
        });
    // Only a status that was read and shows a job ends the run here. If the query failed, the run
    // goes on and runJob's result tells what happened.
    if (status && !status.value().idle()) {
        say(busyMessage(status.value(), options.socketPath));
        return fail(checkStatus::busy, VerdictClass::busy, busyText(status.value().project), mask);
    }
    // The wait is one budget counted from the start of the command. With waitSeconds 30 and 12.7 s
    // gone, the cast cuts to 12 and the job may wait 18 more; with 40 s gone, max gives 0 rather
    // than -10.
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
    JobOptions jobOptions{options.socketPath,
                          std::max(0, options.waitSeconds - static_cast<int>(waited.count())),
                          checkBeginDocument(project.id, project.pwd, source, !options.noDiff),
                          isCheckStartedReply, checkVerdict};

    CheckListener listener(project, options, mask);
    JobResult result = runJob(*conn.value(), project, listener, jobOptions);
    const CheckCounts& counts = listener.counts();
    switch (result.end) {
    case JobEnd::verdict: {
        const Verdict& verdict = *result.verdict;
        // Lines still kept now belong to no recognised entity. They are printed only for a failed
        // verdict, where they may explain it.
        if (!verdict.ok)
            for (const std::string& line : listener.leftOver())
                if (!options.json && !options.quiet)
                    writeOut(shownText(line) + "\n");
        // When the verdict is a failure, the daemon's message takes the place of the counts in the
        // summary line.
        std::string summary = checkSummaryText(project.id, counts);
        if (!verdict.ok)
            summary = project.id + ": " + verdict.message;
        writeCheckEnd(options, project.id,
                      verdict.ok ? VerdictClass::succeeded : VerdictClass::failed, verdict.message,
                      counts, std::chrono::duration<double>(Clock::now() - began).count(), mask);
        if (!options.json) {
            if (!options.quiet)
                writeOut(shownText(mask(std::string(verdictMark) + verdict.message)) + "\n");
            writeOut(shownText(mask(summary)) + "\n");
        }
        if (!verdict.ok)
            return checkStatus::failed;
        // Such updates are not differences: with everyRun 2, trigger 1 and differences() 0 the
        // status is still inSync, and this message tells the user that apply would not be idle.
        if (!options.json && !options.quiet && counts.differences() == 0 &&
            counts.everyRun + counts.trigger > 0)
            say("apply would still update what declares blocks, and what they trigger");
        return counts.differences() > 0 ? checkStatus::differences : checkStatus::inSync;
    }
    // The daemon can be busy even after the wait above, as another job may begin between the
    // status query and this one.
    case JobEnd::refused:
        say(busyText(result.holder));
        return fail(checkStatus::busy, VerdictClass::busy, busyText(result.holder), mask);
    case JobEnd::notUnderstood: {
        std::string text = "the daemon does not know check jobs (it answered: " + result.detail +
                           "); nothing was run: update morld";
        say(text);
        return fail(checkStatus::failed, VerdictClass::rejected, text, mask);
    }
    case JobEnd::lost:
        say(result.detail);
        return fail(checkStatus::failed, VerdictClass::failed, result.detail, mask);
    case JobEnd::unreachable:
    case JobEnd::noVerdict:
        if (!result.detail.empty())
            say(result.detail);
        return fail(checkStatus::unreachable, VerdictClass::unreachable,
                    result.detail.empty() ? "the job was abandoned" : result.detail, mask);
    // fail is called for its output alone; its 0 is discarded, and the exit status comes from the
    // signal.
    case JobEnd::interrupted:
        if (!result.detail.empty())
            say("interrupted: " + result.detail);
        fail(0, VerdictClass::interrupted, "interrupted", mask);
        return ExitCodes::interrupted(result.signal);
    }
    return checkStatus::failed;
}

} // namespace morl::client
