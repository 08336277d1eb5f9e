/*
 * Checks what hosts send back, and turns it with the way each ssh ended into output, table rows
 * and outcomes. A handler's outLine takes a host's lines as they come, parses and checks them, and
 * keeps the verdict or plan under the host's name; ended then joins that with sshEnding and the
 * exit status. The checks must come first, because ended reads required fields without testing
 * their kinds again. An invalid event or plan marks the HostRun, and that mark outweighs a verdict
 * already received.
 */
#include "fleet_output.h"

#include <unistd.h>

#include <cmath>
#include <set>

#include <boost/json.hpp>

#include "base/fd.h"
#include "client/job.h"
#include "client/json_fields.h"
#include "client/output.h"
#include "client/summary.h"
#include "client/text.h"
#include "fleet.h"

namespace morl::client {

namespace json = boost::json;

// The order is that of row.counts in ApplyHandler::ended. Unconfirmed changes have no column and
// are added to the row's reason instead.
const std::vector<std::string> applyCountNames = {"CREATED",  "UPDATED", "DELETED", "UNCHANGED",
                                                  "REPAIRED", "SKIPPED", "FAILED"};

// The order is that of the names given to countsOf in PlanHandler::ended, whose empty row also has
// five zeros: a new column must be added in all three places.
const std::vector<std::string> planCountNames = {"CREATE", "UPDATE", "DELETE", "COMPARE",
                                                 "TRIGGER"};

namespace {

constexpr std::size_t maxTypeLength = 64;
// The outermost object is depth 0. The deepest texts checkPlan knows lie at depth 5: plan 0, steps
// 1, step 2, changes 3, change 4, its old or new 5. Depth 6 still passes and 7 is refused.
constexpr int maxDepth = 6;

// These are the counts a verdict's summary may hold. The last one, unconfirmed, has no table
// column but does count as a change when an outcome is worked out.
const char* const verdictCounts[] = {"created",  "updated", "deleted", "unchanged",
                                     "repaired", "skipped", "failed",  "unconfirmed"};
const char* const planCounts[] = {"create", "update", "delete", "compare", "trigger"};

// A key as an error names it: a host may send anything.
std::string keyName(std::string_view key) {
    // A key of 40 bytes is kept whole; one of 41 becomes its first 40 and three dots, which keeps
    // error texts short.
    return key.size() <= 40 ? std::string(key) : std::string(key.substr(0, 40)) + "...";
}

// Every value below value: texts one line (but for the fields named in multiLine), numbers
// counts or seconds, nested no deeper than maxDepth.
Result<void> checkValue(const json::value& value, const std::string& where, int depth,
                        bool multiLine, const std::set<std::string_view>& multiLineKeys) {
    // Tested before the value is looked into, so the recursion ends at maxDepth whatever the
    // nesting of the input.
    if (depth > maxDepth)
        return Error{where + ": nested too deep"};
    switch (value.kind()) {
    case json::kind::string:
        if (!multiLine && !isOneLine(value.get_string()))
            return Error{where + ": more than one line"};
        return {};
    case json::kind::uint64:
        if (value.get_uint64() > maxCount)
            return Error{where + ": too large"};
        return {};
    case json::kind::int64:
        // Negative numbers leave here, so the cast below keeps the value: without this test -1
        // would turn into the largest unsigned number and be reported as too large.
        if (value.get_int64() < 0)
            return Error{where + ": not a count"};
        if (static_cast<std::uint64_t>(value.get_int64()) > maxCount)
            return Error{where + ": too large"};
        return {};
    case json::kind::double_:
        // NaN needs the isfinite test, as it would pass both comparisons. Fractions are let
        // through, since seconds may have them; isCount is what refuses them for counts.
        if (!std::isfinite(value.get_double()) || value.get_double() < 0 ||
            value.get_double() > static_cast<double>(maxCount))
            return Error{where + ": not a count"};
        return {};
    case json::kind::array: {
        std::size_t i = 0;
        // Items take over the multiLine of their list, and an error names the item by its index
        // from 0, as in "failed.candidates[0]".
        for (const json::value& item : value.get_array())
            if (Result<void> r = checkValue(item, where + "[" + std::to_string(i++) + "]",
                                            depth + 1, multiLine, multiLineKeys);
                !r)
                return r;
        return {};
    }
    case json::kind::object:
        for (const auto& field : value.get_object()) {
            std::string name = where + "." + keyName(field.key());
            if (!isOneLine(field.key()))
                return Error{name + ": a name of more than one line"};
            // Whether a text may have several lines depends on its own field's name alone, at
            // whatever depth; it is not handed down from the object around it.
            if (Result<void> r = checkValue(field.value(), name, depth + 1,
                                            multiLineKeys.contains(field.key()), multiLineKeys);
                !r)
                return r;
        }
        return {};
    default:
        // Only true, false and null are left, and they have nothing to check.
        return {};
    }
}

bool isCount(const json::value& value) {
    // The parser stores a whole number as int64 if it fits and as uint64 if it is larger, so both
    // kinds are accepted. 3 is a count, while 3.0 is a double and is not.
    return value.is_uint64() || (value.is_int64() && value.get_int64() >= 0);
}

// The rules of one object's fields: each check names the field in its error.
class Fields {
public:
    // The object is held by reference and must outlive the Fields. where is put directly before
    // the key in errors, so it brings its own separator: "plan: counts." gives "plan:
    // counts.create: not a count".
    Fields(const json::object& object, std::string where)
        : object_(object), where_(std::move(where)) {}

    Fields& text(std::string_view key, bool required = true) {
        return rule(key, required, "a text", [](const json::value& v) { return v.is_string(); });
    }
    Fields& flag(std::string_view key, bool required = true) {
        return rule(key, required, "true or false",
                    [](const json::value& v) { return v.is_bool(); });
    }
    Fields& count(std::string_view key, bool required = true) {
        return rule(key, required, "a count", isCount);
    }
    Fields& object(std::string_view key, bool required = true) {
        return rule(key, required, "an object", [](const json::value& v) { return v.is_object(); });
    }
    Fields& texts(std::string_view key, bool required = true) {
        return rule(key, required, "a list of texts", [](const json::value& v) {
            if (!v.is_array())
                return false;
            for (const json::value& item : v.get_array())
                if (!item.is_string())
                    return false;
            return true;
        });
    }
    // Always optional: a missing field, null and a text all pass, and any other kind is an error.
    Fields& textOrNull(std::string_view key) {
        return rule(key, false, "a text or null",
                    [](const json::value& v) { return v.is_string() || v.is_null(); });
    }

    // Asked once after a chain of rules; it holds the first rule that failed, or success.
    Result<void> result() const { return error_; }

private:
    template <class Test>
    Fields& rule(std::string_view key, bool required, const char* what, Test test) {
        // After the first error the remaining rules do nothing, so a chain can be written without
        // tests between its links and reports the earliest fault.
        if (!error_)
            return *this;
        const json::value* value = object_.if_contains(key);
        if (value == nullptr) {
            // A missing optional field is fine, but one that is present must have the right kind,
            // even if it is optional.
            if (required)
                error_ = Error{where_ + std::string(key) + ": missing"};
        } else if (!test(*value)) {
            error_ = Error{where_ + std::string(key) + ": not " + what};
        }
        return *this;
    }

    const json::object& object_;
    std::string where_;
    Result<void> error_;
};

std::string_view planProject(const json::object& plan) {
    return textOf(plan, "project");
}

// Counts of an object that checkEvent or checkPlan has let through.
std::vector<std::uint64_t> countsOf(const json::object& counts,
                                    std::initializer_list<const char*> names) {
    // The result has one number for each name, in the order of the names, which must therefore be
    // the order of the table's columns.
    std::vector<std::uint64_t> out;
    for (const char* name : names)
        out.push_back(countOf(counts, name));
    return out;
}

// What the host's run had reached when its connection was ended.
std::string runPhase(const HostRun& host, std::string_view before) {
    // before is used only if no sign of a started run had come from the host. Once runGoesOn is
    // set, nobody may be told that the work was not applied.
    return host.runGoesOn ? "the run goes on at the host" : std::string(before);
}

// The host and port of ssh's name of a host in known_hosts ("[10.0.0.5]:2222" or "web1").
std::pair<std::string, std::string> hostAndPort(const std::string& name) {
    if (name.starts_with("[")) {
        std::size_t close = name.find("]:");
        if (close != std::string::npos)
            return {name.substr(1, close - 1), name.substr(close + 2)};
    }
    // A name without brackets has no port, and a bracketed one without "]:" is returned as it is.
    return {name, ""};
}

// The reason of a host that ssh could not reach, with what helps.
std::string unreachableReason(const HostRun& host) {
    std::string reason = withoutMorlMark(host.lastError);
    // A refused key gets this hint only if it has not changed: for a changed key, adding the new
    // one is the wrong advice, and warnChangedKeys has its own text.
    if (host.ssh.keyUnknown || (host.ssh.keyRefused && !host.ssh.keyChanged)) {
        auto [name, port] = hostAndPort(host.ssh.keyHost);
        std::string scan = "ssh-keyscan " + (port.empty() ? "" : "-p " + port + " ") +
                           (name.empty() ? "HOST" : name);
        reason += " (the host's key is not known: check it with the host's owner, e.g. " + scan +
                  " | ssh-keygen -lf -, then add it to known_hosts)";
    }
    return reason;
}

} // namespace

Result<void> checkEvent(const json::object& event) {
    // The type is checked first because it starts the error texts that follow. Then come the rules
    // for any value, and last the fields of the type. ApplyHandler::ended relies on a verdict
    // having passed here when it takes ok and summary without a test.
    const json::value* typeValue = event.if_contains("type");
    if (typeValue == nullptr || !typeValue->is_string())
        return Error{"an event without a type"};
    std::string_view type = typeValue->get_string();
    if (type.size() > maxTypeLength || !isOneLine(type))
        return Error{"an event of an impossible type"};
    std::string where(type);
    // The set of multi-line fields is empty: every text in an event must be one line.
    if (Result<void> r = checkValue(event, where, 0, false, {}); !r)
        return r;
    Fields fields(event, where + ": ");
    if (type == "verdict") {
        fields.flag("ok")
            .text("message")
            .object("summary")
            .text("failedId", false)
            .flag("saveFailed", false);
        // Must succeed before the summary is opened, since only then is it known to be there and
        // to be an object.
        if (Result<void> r = fields.result(); !r)
            return r;
        Fields counts(event.at("summary").get_object(), where + ": summary.");
        for (const char* name : verdictCounts)
            counts.count(name, false);
        return counts.result();
    }
    // A failed event must have an id unless it brings candidates. A type not listed in this chain
    // passes with the general checks alone, so a host may send events that are not known here.
    if (type == "line")
        fields.text("text");
    else if (type == "running")
        fields.text("project");
    else if (type == "unchanged" || type == "drift" || type == "blocked" || type == "skipped" ||
             type == "triggered")
        fields.text("id");
    else if (type == "failed")
        fields.text("id", !event.contains("candidates"))
            .texts("candidates", false)
            .text("kind", false)
            .flag("fatal", false);
    else if (type == "save-failed")
        fields.text("path").text("message");
    return fields.result();
}

Result<void> checkPlan(const json::object& plan) {
    // Documents and the old and new values of a change may span lines. Every other text in a plan
    // may not.
    static const std::set<std::string_view> multiLine = {"document", "old", "new"};
    if (Result<void> r = checkValue(plan, "plan", 0, false, multiLine); !r)
        return r;
    Fields fields(plan, "plan: ");
    fields.text("project").text("stateFile", false).flag("firstJob", false).object("counts");
    if (const json::value* steps = plan.if_contains("steps"); steps && !steps->is_array())
        return Error{"plan: steps: not a list"};
    // project and counts are known to be present and of the right kind only after this, so counts
    // is opened below it.
    if (Result<void> r = fields.result(); !r)
        return r;
    Fields counts(plan.at("counts").get_object(), "plan: counts.");
    for (const char* name : planCounts)
        counts.count(name, false);
    if (Result<void> r = counts.result(); !r)
        return r;
    // steps may be left out, but each step that is there must be complete: the first fault refuses
    // the whole plan.
    if (const json::value* steps = plan.if_contains("steps"))
        for (const json::value& step : steps->get_array()) {
            if (!step.is_object())
                return Error{"plan: steps: a step that is not an object"};
            const json::object& s = step.get_object();
            Fields f(s, "plan: step: ");
            f.text("action").text("kind").text("id").text("reason", false).text("prefix", false);
            f.text("document", false);
            if (Result<void> r = f.result(); !r)
                return r;
            if (const json::value* changes = s.if_contains("changes")) {
                if (!changes->is_array())
                    return Error{"plan: step: changes: not a list"};
                for (const json::value& change : changes->get_array()) {
                    if (!change.is_object())
                        return Error{"plan: step: changes: a change that is not an object"};
                    Fields c(change.get_object(), "plan: step: change: ");
                    // A change must name its field; old and new may each be a text, null or left
                    // out.
                    c.text("field").textOrNull("old").textOrNull("new");
                    if (Result<void> r = c.result(); !r)
                        return r;
                }
            }
        }
    return {};
}

std::string withoutMorlMark(std::string_view line) {
    // The mark is 6 characters with its space and is taken off once: "morl: no state" becomes "no
    // state". Other lines are returned unchanged.
    if (line.starts_with("morl: "))
        line.remove_prefix(6);
    return std::string(line);
}

json::object withHost(const std::string& host, const json::object& event) {
    // host is written first, and a field of that name in the event is dropped, so the name in the
    // output is the caller's and not one the host sent.
    json::object out;
    out["host"] = host;
    for (const auto& field : event)
        if (field.key() != "host")
            out[field.key()] = field.value();
    return out;
}

std::string verdictWord(HostOutcome outcome) {
    // Several outcomes share a word: the table says "failed" whether or not something changed,
    // while the HostOutcome keeps the difference for the exit status. There is no default, so a
    // compiler can point out an outcome that was not given a word.
    switch (outcome) {
    case HostOutcome::interrupted:
        return "interrupted";
    case HostOutcome::timedOutRunning:
    case HostOutcome::timedOut:
        return "timed out";
    case HostOutcome::failedChanged:
    case HostOutcome::failed:
        return "failed";
    case HostOutcome::rejected:
        return "rejected";
    case HostOutcome::hostKeyChanged:
        return "host key changed";
    case HostOutcome::unreachable:
        return "unreachable";
    case HostOutcome::busy:
        return "busy";
    case HostOutcome::changed:
    case HostOutcome::unchanged:
        return "succeeded";
    }
    return "?";
}

std::optional<SshEnding> sshEnding(const HostRun& host, bool answered) {
    using Stop = HostRun::Stop;
    // The order of the tests below is the rule. Those before the test of answered overrule a
    // verdict or plan; those after it count only without one. No value returned means that ssh's
    // ending explains nothing, and the caller judges by the verdict or the exit status.
    auto ending = [](HostOutcome outcome, std::string reason) {
        return SshEnding{outcome, verdictWord(outcome), std::move(reason)};
    };
    // Comes first, because the other fields of a host that was never begun tell nothing about a
    // run.
    if (!host.begun)
        return SshEnding{HostOutcome::interrupted, "not started", "not started: interrupted"};
    if (!host.startError.empty())
        return ending(HostOutcome::unreachable, host.startError);
    // Outweighs even an accepted verdict: after one invalid event the host's report is not relied
    // on.
    if (!host.invalid.empty())
        return ending(HostOutcome::rejected, "the host sent an invalid event (" + host.invalid +
                                                 "); " +
                                                 runPhase(host, "its output was not taken"));
    if (host.stop == Stop::overLimit)
        return ending(HostOutcome::rejected,
                      host.stopText + ": ended here; " +
                          runPhase(host, "not applied (ended before the run)"));
    // With an answer in hand, a later timeout, interruption or dropped connection does not change
    // what the host did, so the caller reads the answer.
    if (answered)
        return std::nullopt;
    // The outcome depends on whether the run had started: if so it may still change the host after
    // the connection is gone.
    if (host.stop == Stop::timedOut)
        return ending(host.runGoesOn ? HostOutcome::timedOutRunning : HostOutcome::timedOut,
                      host.stopText + ": " +
                          runPhase(host, "not applied (the job was abandoned before the run)"));
    if (host.stop == Stop::interrupted)
        return ending(HostOutcome::interrupted, host.runGoesOn
                                                    ? "interrupted: the run goes on at the host"
                                                    : "not applied (interrupted before the run)");
    // ssh's own failure: 255, and no answer of the remote side.
    if (host.signalled || host.status != 255)
        return std::nullopt;
    // Comes before the other readings of status 255, so that a changed key is not reported as
    // merely unreachable. The details it points to are printed by warnChangedKeys.
    if (host.ssh.keyChanged)
        return ending(HostOutcome::hostKeyChanged,
                      "the host's key is not the one known: nothing was sent (see below)");
    std::string dropped =
        host.runGoesOn ? "; the connection dropped: the run goes on at the host" : "";
    // This is a timeout that ssh itself reported, unlike host.stop above, which was set on this
    // side. Both give the same pair of outcomes.
    if (host.ssh.timedOut)
        return ending(host.runGoesOn ? HostOutcome::timedOutRunning : HostOutcome::timedOut,
                      withoutMorlMark(host.lastError) + dropped);
    return ending(HostOutcome::unreachable, unreachableReason(host) + dropped);
}

void addBecomeHint(const HostRun& host, std::string& reason) {
    // The missing first letter makes it match both "Permission denied" and "permission denied".
    // The hint is left out if --become was in use or the reason already mentions it.
    if (!host.become && reason.find("ermission denied") != std::string::npos &&
        reason.find("--become") == std::string::npos)
        reason += " (log in as root there, or use --become)";
}

void warnChangedKeys(const std::vector<HostRun>& hosts) {
    bool colour = colourWanted(STDERR_FILENO);
    for (const HostRun& host : hosts) {
        // Status 255 is required as in sshEnding, so the warning that nothing was sent is not
        // given for a host whose ssh ended in another way.
        if (!host.begun || !host.ssh.keyChanged || host.status != 255)
            continue;
        std::string name = host.ssh.keyHost.empty() ? host.host : host.ssh.keyHost;
        std::string file =
            host.ssh.knownHostsFile.empty() ? "~/.ssh/known_hosts" : host.ssh.knownHostsFile;
        // Both go into commands meant to be pasted into a shell. The brackets of a name with a
        // port, for one, are special there.
        std::string quotedName = quoteForShell(name), quotedFile = quoteForShell(file);
        say("WARNING: THE HOST KEY OF " + host.host + " HAS CHANGED", Colour::red, colour);
        say("  ssh refused to connect, and nothing was sent there. Someone may be listening in "
            "between, or the machine was reinstalled: ask its owner for its key's fingerprint "
            "before you trust the new one.",
            Colour::red, colour);
        say("  the key on record: ssh-keygen -F " + quotedName + " -f " + quotedFile);
        say("  once checked, forget it: ssh-keygen -R " + quotedName + " -f " + quotedFile);
    }
}

ApplyHandler::ApplyHandler(const ApplyOptions& options, std::size_t hosts)
    : FleetHandler(hosts > 1), options_(options), colour_(colourWanted(STDOUT_FILENO)) {}

void ApplyHandler::outLine(HostRun& host, std::string_view line) {
    json::error_code ec;
    json::value value = json::parse(line, ec);
    // Points into value, so it is valid only within this call; what must last is copied into
    // verdicts_.
    const json::object* event = !ec && value.is_object() ? &value.get_object() : nullptr;
    // The first bad event settles it: the reason is kept, and all later lines of this host are
    // shown as text, even if they are good events.
    if (event != nullptr && host.invalid.empty())
        if (Result<void> checked = checkEvent(*event); !checked)
            host.invalid = checked.error().text;
    if (event == nullptr || !host.invalid.empty()) {
        // Not an event of morl (a login script's words, say), or one that cannot be taken:
        // shown as text.
        if (options_.json)
            writeOut(json::serialize(json::object{
                         {"host", host.host}, {"type", "line"}, {"text", jsonText(line)}}) +
                     "\n");
        else if (!options_.quiet)
            writeOut(prefix(host) + shownText(line) + "\n");
        return;
    }
    std::string_view type = textOf(*event, "type");
    if (type == "verdict") {
        // Copied for ended, which takes the counts and the message from it. A later verdict of the
        // same host replaces the earlier one.
        verdicts_[host.host] = *event;
        host.answered = true;
    }
    // Either type shows that the run itself has begun, so a connection lost from now on is
    // reported as a run that goes on at the host.
    if (type == "running" || type == "line")
        host.runGoesOn = true;
    // With JSON every accepted event is passed on with its host, even if quiet is set. Otherwise
    // only line events are shown; the verdict waits for ended.
    if (options_.json) {
        writeOut(json::serialize(withHost(host.host, *event)) + "\n");
        return;
    }
    if (!options_.quiet && type == "line")
        writeOut(prefix(host) + lineInColour(textOf(*event, "text")) + "\n");
}

void ApplyHandler::ended(HostRun& host) {
    // Works in three steps: read the stored verdict, choose outcome and reason, then write what is
    // due and keep the row. sshEnding is asked first; only if it has no answer do the exit status
    // or the verdict decide.
    auto found = verdicts_.find(host.host);
    bool answered = found != verdicts_.end();
    Counts counts;
    std::string message;
    bool verdictOk = false;
    if (answered) {
        const json::object& event = found->second;
        message = textOf(event, "message");
        verdictOk = event.at("ok").get_bool();
        const json::object& c = event.at("summary").get_object();
        counts = {countOf(c, "created"),   countOf(c, "updated"),    countOf(c, "deleted"),
                  countOf(c, "unchanged"), countOf(c, "repaired"),   countOf(c, "skipped"),
                  countOf(c, "failed"),    countOf(c, "unconfirmed")};
    }
    // The row starts with a zero for each column, so a host without a usable verdict still fills
    // the table.
    Row row{host.host,      "", Colour::yellow, std::vector<std::uint64_t>(applyCountNames.size()),
            host.seconds(), ""};
    HostOutcome outcome;
    if (std::optional<SshEnding> ending = sshEnding(host, answered)) {
        outcome = ending->outcome;
        row.verdict = ending->verdict;
        row.reason = ending->reason;
        // sshEnding may have rejected the host despite its verdict. Clearing this keeps that
        // verdict's counts out of the row and makes the JSON output get a failed verdict below.
        answered = false;
    } else {
        // A host ended here, or whose connection dropped, after its verdict: the verdict tells
        // what happened; else the remote side's exit status does.
        bool fromVerdict =
            answered && (host.stop != HostRun::Stop::none || host.signalled || host.status == 255);
        // After a normal end the exit status decides, even if there is a verdict. It is passed
        // over only if the connection was cut after the verdict, as the status is then that of
        // ssh.
        if (!fromVerdict) {
            outcome = applyOutcome(host.status, host.signalled);
        } else {
            // Unconfirmed changes count, as they may have happened: a verdict that is not ok, with
            // created 0 and unconfirmed 1, gives failedChanged. Unchanged, skipped and failed do
            // not count.
            bool changes = counts.created + counts.updated + counts.deleted + counts.repaired +
                               counts.unconfirmed >
                           0;
            outcome = verdictOk ? (changes ? HostOutcome::changed : HostOutcome::unchanged)
                                : (changes ? HostOutcome::failedChanged : HostOutcome::failed);
        }
        row.verdict = verdictWord(outcome);
        bool success = outcome == HostOutcome::changed || outcome == HostOutcome::unchanged;
        if (success)
            row.reason = "";
        else if (answered && !message.empty() && !verdictOk)
            row.reason = message;
        else if (outcome == HostOutcome::rejected && !host.sudoError.empty())
            row.reason = host.sudoError; // sudo would not run morl
        else // a refused command line says it first, anything else says it last
            row.reason = withoutMorlMark(outcome == HostOutcome::rejected ? host.firstError
                                                                          : host.lastError);
        // An interrupted run also needs to say how far it got, for example "interrupted there; the
        // run goes on at the host".
        if (outcome == HostOutcome::interrupted)
            row.reason = (row.reason.empty() ? "interrupted there" : row.reason) + "; " +
                         runPhase(host, "not applied (interrupted before the run)");
        // The last resort, so that a row without success never lacks a reason.
        if (!success && row.reason.empty())
            row.reason = "ssh ended with status " + std::to_string(host.status);
    }
    if (answered) {
        row.counts = {counts.created,  counts.updated, counts.deleted, counts.unchanged,
                      counts.repaired, counts.skipped, counts.failed};
        // Added on success too, where the reason is otherwise empty: 2 gives "2 unconfirmed", or
        // "; 2 unconfirmed" after an earlier reason.
        if (counts.unconfirmed > 0)
            row.reason += (row.reason.empty() ? "" : "; ") + std::to_string(counts.unconfirmed) +
                          " unconfirmed";
    }
    // Worked out again because the endings from sshEnding passed by the one above. Those get the
    // hint and count as failures here.
    bool success = outcome == HostOutcome::changed || outcome == HostOutcome::unchanged;
    if (!success)
        addBecomeHint(host, row.reason);
    row.colour = success ? Colour::green
                 : outcome == HostOutcome::failed || outcome == HostOutcome::failedChanged ||
                         outcome == HostOutcome::hostKeyChanged
                     ? Colour::red
                     : Colour::yellow;
    outcomes_.push_back(outcome);
    if (!success)
        ++failures_;
    // Quiet output is one line for each host whose run came to a verdict. Timeouts, refusals and
    // the like are left to the table.
    bool realVerdict =
        success || outcome == HostOutcome::failed || outcome == HostOutcome::failedChanged;
    if (options_.quiet && !options_.json && realVerdict && answered)
        writeOut(prefix(host) + lineInColour("[morl] " + message) + "\n");
    // Gives readers of the JSON stream a verdict for a host that has none which counts. If one was
    // passed on before the host was rejected, this one follows it with ok false and zero counts.
    if (options_.json && !answered)
        writeOut(json::serialize(withHost(host.host, {{"type", "verdict"},
                                                      {"ok", false},
                                                      {"message", jsonText(row.reason)},
                                                      {"summary",
                                                       {{"created", 0},
                                                        {"updated", 0},
                                                        {"deleted", 0},
                                                        {"unchanged", 0},
                                                        {"repaired", 0},
                                                        {"skipped", 0},
                                                        {"failed", 0},
                                                        {"unconfirmed", 0}}}})) +
                 "\n");
    // Moved last, as the reason is still needed above. Rows are kept by host name, so a second
    // host of the same name would replace the first.
    rows_[host.host] = std::move(row);
}

std::string ApplyHandler::lineInColour(std::string_view text) const {
    // Only a text that verdictOf can read as a verdict is coloured, green or red by its ok; other
    // lines keep shownText's form.
    if (std::optional<Verdict> verdict = verdictOf(text))
        return paint(shownText(text), verdict->ok ? Colour::green : Colour::red, colour_);
    return shownText(text);
}

PlanHandler::PlanHandler(const PlanOptions& options, std::size_t hosts)
    : FleetHandler(hosts > 1), options_(options) {}

void PlanHandler::outLine(HostRun& host, std::string_view line) {
    json::error_code ec;
    json::value value = json::parse(line, ec);
    // Only the first JSON object is taken as the plan. Once there is a plan or an invalid one,
    // further objects are shown as text like any other line.
    if (!ec && value.is_object() && !plans_.contains(host.host) && host.invalid.empty()) {
        if (Result<void> checked = checkPlan(value.get_object()); !checked)
            host.invalid = checked.error().text;
        else
            plans_[host.host] = value.get_object();
        // Set for a refused plan too. That does no harm to the result, because invalid is set and
        // sshEnding rejects the host on it first.
        host.answered = true;
        return;
    }
    if (options_.json)
        writeOut(json::serialize(json::object{
                     {"host", host.host}, {"type", "line"}, {"text", jsonText(line)}}) +
                 "\n");
    else
        writeOut(prefix(host) + shownText(line) + "\n");
}

void PlanHandler::ended(HostRun& host) {
    Row row{host.host, "", Colour::yellow, {0, 0, 0, 0, 0}, host.seconds(), ""};
    auto found = plans_.find(host.host);
    // A plan alone is not enough: the command must also have ended with 0 or 2. A plan followed by
    // status 1 is treated as an error, and its counts are not shown.
    bool answered = found != plans_.end() && (host.status == 0 || host.status == 2);
    PlanOutcome outcome;
    if (std::optional<SshEnding> ending = sshEnding(host, answered)) {
        // A plan knows only interrupted or failed here, so a timeout or a changed key becomes
        // failed. The table still shows the exact word from sshEnding.
        outcome = ending->outcome == HostOutcome::interrupted ? PlanOutcome::interrupted
                                                              : PlanOutcome::failed;
        row.verdict = ending->verdict;
        row.reason = ending->reason;
    } else if (host.signalled || (host.status >= 128 && host.status != 255)) {
        // By the shell's convention a status from 128 up means ended by a signal: 130 is 128 + 2,
        // an interrupt. 255 is left out because ssh uses it for its own failures.
        outcome = PlanOutcome::interrupted;
        row.verdict = "interrupted";
        row.reason = withoutMorlMark(host.lastError);
        if (row.reason.empty())
            row.reason = "interrupted there";
    } else if (!answered) {
        outcome = PlanOutcome::failed;
        row.verdict = "error";
        // sudo's complaint is preferred, since it tells why morl was not run at all; the last
        // error line comes next, and the bare status after that.
        row.reason = !host.sudoError.empty() ? host.sudoError : withoutMorlMark(host.lastError);
        if (row.reason.empty())
            row.reason = "ssh ended with status " + std::to_string(host.status);
    } else {
        const json::object& plan = found->second;
        // The exit status and not the counts tells whether there are changes: 2 means yes, and 0,
        // the only other one possible here, means no.
        bool changes = host.status == 2;
        outcome = changes ? PlanOutcome::changes : PlanOutcome::none;
        row.verdict = changes ? "changes" : "no changes";
        row.colour = changes ? Colour::yellow : Colour::green;
        row.counts = countsOf(plan.at("counts").get_object(),
                              {"create", "update", "delete", "compare", "trigger"});
        if (options_.json) {
            writeOut(json::serialize(withHost(host.host, plan)) + "\n");
        } else {
            const json::value* first = plan.if_contains("firstJob");
            if (first != nullptr && first->is_bool() && first->get_bool())
                errLine(host, "morl: no state of " + std::string(planProject(plan)) +
                                  " on this machine: this is its first job");
            // One host's plan goes out in one piece, never split by another's.
            std::string text = planText(plan, colourWanted(STDOUT_FILENO));
            std::string out;
            // Puts the host's prefix before each line. With "a\nb\n" the first turn takes "a\n"
            // and sets start to 2, the second takes "b\n" and sets it to 4, the size, which ends
            // the loop. The text must end in a newline.
            for (std::size_t start = 0; start < text.size();) {
                std::size_t end = text.find('\n', start);
                out += prefix(host) + text.substr(start, end - start + 1);
                start = end + 1;
            }
            writeOut(out);
        }
    }
    if (outcome == PlanOutcome::failed || outcome == PlanOutcome::interrupted) {
        addBecomeHint(host, row.reason);
        // With JSON, a host without a plan gets an object with error in its place. It comes after
        // addBecomeHint so that the reason here matches the table's.
        if (options_.json)
            writeOut(json::serialize(
                         json::object{{"host", host.host}, {"error", jsonText(row.reason)}}) +
                     "\n");
    }
    outcomes_.push_back(outcome);
    if (outcome == PlanOutcome::failed || outcome == PlanOutcome::interrupted)
        ++failures_;
    rows_[host.host] = std::move(row);
}

} // namespace morl::client
