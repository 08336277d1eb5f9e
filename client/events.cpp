/*
 * Builds the JSON events that runs print, one object a line, and reads parts of them back. Each
 * kind of event has a function that makes its object, and writeEvent puts an object out as one
 * line. Texts pass through jsonText, and through a Masker where the function takes one. countsJson
 * and countsOf, like failedJson and failedOf, are pairs that must use the same field names.
 */
#include "events.h"

#include <cmath>

#include <boost/json.hpp>

#include "json_fields.h"
#include "output.h"
#include "text.h"

namespace morl::client {

namespace json = boost::json;

// These words go into the events, so changing one changes the output that other programs read. The
// switch has no default, which lets the compiler point out an enumerator without a word.
const char* className(VerdictClass verdict) {
    switch (verdict) {
    case VerdictClass::interrupted:
        return "interrupted";
    case VerdictClass::timedOut:
        return "timed_out";
    case VerdictClass::failed:
        return "failed";
    case VerdictClass::rejected:
        return "rejected";
    case VerdictClass::unreachable:
        return "unreachable";
    case VerdictClass::busy:
        return "busy";
    case VerdictClass::notRun:
        return "not_run";
    case VerdictClass::succeeded:
        return "succeeded";
    }
    return "";
}

void writeEvent(const json::object& event) {
    writeOut(json::serialize(event) + "\n");
}

// Rounds to the nearest thousandth after raising a negative span to 0: 1.23456 becomes 1234.56,
// then 1235, then 1.235, while -0.2 gives 0.
double eventSeconds(double seconds) {
    return std::round(std::max(seconds, 0.0) * 1000) / 1000;
}

json::object countsJson(const Counts& c) {
    return {{"created", c.created},         {"updated", c.updated},
            {"deleted", c.deleted},         {"kept", c.kept},
            {"alreadyGone", c.alreadyGone}, {"unchanged", c.unchanged},
            {"repaired", c.repaired},       {"skipped", c.skipped},
            {"failed", c.failed},           {"unconfirmed", c.unconfirmed}};
}

// The inverse of failedOf; a field renamed here has to be renamed there too.
json::object failedJson(const FailedEntity& failed) {
    return {{"kind", jsonText(failed.kind)},
            {"id", jsonText(failed.id)},
            {"action", actionWord(failed.action)},
            {"fatal", failed.fatal}};
}

// Lenient with what it reads: a fatal that is missing or no boolean counts as false, but an entity
// without an id is worth nothing and gives nullopt.
std::optional<FailedEntity> failedOf(const json::object& event) {
    const json::value* failed = event.if_contains("failed");
    if (failed == nullptr || !failed->is_object())
        return std::nullopt;
    const json::object& f = failed->get_object();
    FailedEntity out{std::string(textOf(f, "kind")), std::string(textOf(f, "id"))};
    std::string_view action = textOf(f, "action");
    // Compares with the words actionWord writes, so both directions share one table. An unknown
    // word leaves action at its default.
    for (Action a : {Action::create, Action::update, Action::remove, Action::trigger})
        if (action == actionWord(a))
            out.action = a;
    const json::value* fatal = f.if_contains("fatal");
    out.fatal = fatal != nullptr && fatal->is_bool() && fatal->get_bool();
    if (out.id.empty())
        return std::nullopt;
    return out;
}

Counts countsOf(const json::object& c) {
    Counts counts;
    counts.created = countOf(c, "created");
    counts.updated = countOf(c, "updated");
    counts.deleted = countOf(c, "deleted");
    counts.kept = countOf(c, "kept");
    counts.alreadyGone = countOf(c, "alreadyGone");
    counts.unchanged = countOf(c, "unchanged");
    counts.repaired = countOf(c, "repaired");
    counts.skipped = countOf(c, "skipped");
    counts.failed = countOf(c, "failed");
    counts.unconfirmed = countOf(c, "unconfirmed");
    return counts;
}

// Rebuilds the value from the leaves up: strings are masked, arrays and objects are walked
// recursively, and numbers, booleans and null are copied. The names of fields stay as they are.
json::value maskedJson(const json::value& value, const Masker& mask) {
    if (mask.empty())
        return value;
    switch (value.kind()) {
    case json::kind::string:
        return json::value(jsonText(mask(value.get_string())));
    case json::kind::array: {
        json::array items;
        for (const json::value& item : value.get_array())
            items.push_back(maskedJson(item, mask));
        return items;
    }
    case json::kind::object: {
        json::object fields;
        for (const auto& field : value.get_object())
            fields[field.key()] = maskedJson(field.value(), mask);
        return fields;
    }
    default:
        return value;
    }
}

json::object entityEventJson(const EntityEvent& event, const Masker& mask) {
    json::object out{{"type", eventName(event.type)},
                     {"kind", jsonText(event.kind)},
                     {"id", jsonText(mask(event.id))},
                     {"seconds", eventSeconds(event.seconds)}};
    if (event.shared)
        out["shared"] = true;
    if (event.type == EntityEventType::deleted) {
        // A deleted event carries the outcome field even when the outcome is not known: it is null
        // then, so readers can count on the key.
        out["outcome"] = event.outcome ? json::value(std::string(outcomeWord(*event.outcome)))
                                       : json::value(nullptr);
        if (!event.detail.empty())
            out["detail"] = jsonText(mask(event.detail));
    }
    if (event.type == EntityEventType::failed) {
        out["action"] = actionWord(event.action);
        out["fatal"] = event.fatal;
    }
    return out;
}

json::object summaryEvent(const std::string& project, const std::vector<SummaryRow>& rows,
                          const Masker& mask) {
    // VerdictClass is declared from worst to best, so std::min keeps the worst: succeeded, busy
    // and failed together give failed. Reordering the enumerators would change the class of the
    // summary. With no rows it stays succeeded.
    VerdictClass worst = VerdictClass::succeeded;
    json::array hosts;
    for (const SummaryRow& row : rows) {
        // Hosts left out after too many failures are no part of the outcome.
        if (row.verdict != VerdictClass::notRun)
            worst = std::min(worst, row.verdict);
        // A row without a host is this machine and gets null, so the key is there in either case.
        json::object r{{"host", row.host ? json::value(jsonText(*row.host)) : json::value(nullptr)},
                       {"class", className(row.verdict)},
                       {"verdict", jsonText(row.word)},
                       {"counts", row.counts},
                       {"seconds", eventSeconds(row.seconds)},
                       {"reason", jsonText(mask(row.reason))}};
        if (row.failed)
            r["failed"] = failedJson(*row.failed);
        hosts.push_back(std::move(r));
    }
    return {{"type", "summary"},
            {"project", jsonText(project)},
            {"class", className(worst)},
            {"hosts", std::move(hosts)}};
}

} // namespace morl::client
