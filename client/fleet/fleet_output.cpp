#include "fleet_output.h"

#include <unistd.h>

#include <boost/json.hpp>

#include "client/json_fields.h"
#include "client/output.h"
#include "client/summary.h"
#include "fleet.h"

namespace morl::client {

namespace json = boost::json;

const std::vector<std::string> applyCountNames = {"CREATED",  "UPDATED", "DELETED", "UNCHANGED",
                                                  "REPAIRED", "SKIPPED", "FAILED"};

const std::vector<std::string> planCountNames = {"CREATE", "UPDATE", "DELETE", "COMPARE",
                                                 "TRIGGER"};

namespace {

std::string verdictWord(HostOutcome outcome, const HostRun& host) {
    switch (outcome) {
    case HostOutcome::interrupted:
        return host.begun ? "interrupted" : "not started";
    case HostOutcome::failedChanged:
    case HostOutcome::failed:
        return "failed";
    case HostOutcome::rejected:
        return "rejected";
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

Colour colourOf(HostOutcome outcome) {
    switch (outcome) {
    case HostOutcome::changed:
    case HostOutcome::unchanged:
        return Colour::green;
    case HostOutcome::failed:
    case HostOutcome::failedChanged:
        return Colour::red;
    default:
        return Colour::yellow;
    }
}

std::string_view planProject(const json::object& plan) {
    const json::value* project = plan.if_contains("project");
    return project != nullptr && project->is_string() ? std::string_view(project->get_string())
                                                      : std::string_view();
}

} // namespace

std::string withoutMorlMark(std::string_view line) {
    if (line.starts_with("morl: "))
        line.remove_prefix(6);
    return std::string(line);
}

// An event of the remote side with the host first.
json::object withHost(const std::string& host, const json::object& event) {
    json::object out;
    out["host"] = host;
    for (const auto& field : event)
        if (field.key() != "host")
            out[field.key()] = field.value();
    return out;
}

ApplyHandler::ApplyHandler(const ApplyOptions& options, std::size_t hosts)
    : FleetHandler(hosts > 1), options_(options), colour_(colourWanted(STDOUT_FILENO)) {}

void ApplyHandler::outLine(HostRun& host, std::string_view line) {
    json::error_code ec;
    json::value value = json::parse(line, ec);
    if (ec || !value.is_object()) {
        // Not an event of morl (a login script's words, say): shown as it is.
        if (options_.json)
            writeOut(json::serialize(
                         json::object{{"host", host.host}, {"type", "line"}, {"text", line}}) +
                     "\n");
        else if (!options_.quiet)
            writeOut(prefix(host) + std::string(line) + "\n");
        return;
    }
    const json::object& event = value.get_object();
    const json::value* type = event.if_contains("type");
    if (type != nullptr && type->is_string() && type->get_string() == "verdict")
        verdicts_[host.host] = event;
    if (options_.json) {
        writeOut(json::serialize(withHost(host.host, event)) + "\n");
        return;
    }
    if (options_.quiet || type == nullptr || !type->is_string() || type->get_string() != "line")
        return;
    const json::value* text = event.if_contains("text");
    if (text != nullptr && text->is_string())
        writeOut(prefix(host) + lineInColour(text->get_string()) + "\n");
}

void ApplyHandler::ended(HostRun& host) {
    HostOutcome outcome = HostOutcome::interrupted;
    if (host.begun && !host.stopped)
        outcome = host.startError.empty() ? applyOutcome(host.status, host.signalled)
                                          : HostOutcome::unreachable;
    outcomes_.push_back(outcome);
    if (outcome != HostOutcome::changed && outcome != HostOutcome::unchanged)
        ++failures_;
    Row row{host.host, verdictWord(outcome, host), colourOf(outcome), {}, host.seconds(), ""};
    Counts counts;
    std::string message;
    bool verdictOk = false;
    auto found = verdicts_.find(host.host);
    if (found != verdicts_.end()) {
        const json::object& event = found->second;
        if (const json::value* m = event.if_contains("message"); m && m->is_string())
            message = m->get_string();
        if (const json::value* ok = event.if_contains("ok"); ok && ok->is_bool())
            verdictOk = ok->get_bool();
        if (const json::value* s = event.if_contains("summary"); s && s->is_object()) {
            const json::object& c = s->get_object();
            counts = {countOf(c, "created"),   countOf(c, "updated"),    countOf(c, "deleted"),
                      countOf(c, "unchanged"), countOf(c, "repaired"),   countOf(c, "skipped"),
                      countOf(c, "failed"),    countOf(c, "unconfirmed")};
        }
    }
    row.counts = {counts.created,  counts.updated, counts.deleted, counts.unchanged,
                  counts.repaired, counts.skipped, counts.failed};
    bool success = outcome == HostOutcome::changed || outcome == HostOutcome::unchanged;
    if (!host.begun)
        row.reason = "not started: interrupted";
    else if (host.stopped)
        row.reason = "interrupted: the connection was closed";
    else if (!host.startError.empty())
        row.reason = host.startError;
    else if (!success && !message.empty() && !verdictOk)
        row.reason = message;
    else if (outcome == HostOutcome::rejected && !host.sudoError.empty())
        row.reason = host.sudoError; // sudo would not run morl
    else if (!success) // ssh says last why it failed; a refused command line says it first
        row.reason =
            withoutMorlMark(outcome == HostOutcome::rejected ? host.firstError : host.lastError);
    if (counts.unconfirmed > 0)
        row.reason +=
            (row.reason.empty() ? "" : "; ") + std::to_string(counts.unconfirmed) + " unconfirmed";
    bool realVerdict =
        success || outcome == HostOutcome::failed || outcome == HostOutcome::failedChanged;
    if (options_.quiet && !options_.json && realVerdict && found != verdicts_.end())
        writeOut(prefix(host) + lineInColour("[morl] " + message) + "\n");
    if (options_.json && found == verdicts_.end())
        writeOut(json::serialize(withHost(host.host, {{"type", "verdict"},
                                                      {"ok", false},
                                                      {"message", row.reason},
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
    rows_[host.host] = std::move(row);
}

std::string ApplyHandler::lineInColour(std::string_view text) const {
    if (std::optional<Verdict> verdict = verdictOf(text))
        return paint(text, verdict->ok ? Colour::green : Colour::red, colour_);
    return std::string(text);
}

PlanHandler::PlanHandler(const PlanOptions& options, std::size_t hosts)
    : FleetHandler(hosts > 1), options_(options) {}

void PlanHandler::outLine(HostRun& host, std::string_view line) {
    json::error_code ec;
    json::value value = json::parse(line, ec);
    if (!ec && value.is_object() && !plans_.contains(host.host)) {
        plans_[host.host] = value.get_object();
        return;
    }
    if (options_.json)
        writeOut(
            json::serialize(json::object{{"host", host.host}, {"type", "line"}, {"text", line}}) +
            "\n");
    else
        writeOut(prefix(host) + std::string(line) + "\n");
}

void PlanHandler::ended(HostRun& host) {
    Row row{host.host, "", Colour::yellow, {0, 0, 0, 0, 0}, host.seconds(), ""};
    auto found = plans_.find(host.host);
    PlanOutcome outcome;
    if (!host.begun) {
        outcome = PlanOutcome::interrupted;
        row.verdict = "not started";
        row.reason = "not started: interrupted";
    } else if (host.stopped || host.signalled || (host.status >= 128 && host.status != 255)) {
        outcome = PlanOutcome::interrupted;
        row.verdict = "interrupted";
        row.reason = host.stopped ? "interrupted: the connection was closed"
                                  : withoutMorlMark(host.lastError);
    } else if (found == plans_.end() || (host.status != 0 && host.status != 2)) {
        outcome = PlanOutcome::failed;
        bool unreachable = !host.startError.empty() || host.status == 255;
        row.verdict = unreachable ? "unreachable" : "error";
        row.reason = !host.startError.empty()  ? host.startError
                     : !host.sudoError.empty() ? host.sudoError
                                               : withoutMorlMark(host.lastError);
        if (options_.json)
            writeOut(json::serialize(json::object{{"host", host.host}, {"error", row.reason}}) +
                     "\n");
    } else {
        const json::object& plan = found->second;
        bool changes = host.status == 2;
        outcome = changes ? PlanOutcome::changes : PlanOutcome::none;
        row.verdict = changes ? "changes" : "no changes";
        row.colour = changes ? Colour::yellow : Colour::green;
        if (const json::value* c = plan.if_contains("counts"); c && c->is_object())
            row.counts = {countOf(c->get_object(), "create"), countOf(c->get_object(), "update"),
                          countOf(c->get_object(), "delete"), countOf(c->get_object(), "compare"),
                          countOf(c->get_object(), "trigger")};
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
            for (std::size_t start = 0; start < text.size();) {
                std::size_t end = text.find('\n', start);
                out += prefix(host) + text.substr(start, end - start + 1);
                start = end + 1;
            }
            writeOut(out);
        }
    }
    outcomes_.push_back(outcome);
    if (outcome == PlanOutcome::failed || outcome == PlanOutcome::interrupted)
        ++failures_;
    rows_[host.host] = std::move(row);
}

} // namespace morl::client
