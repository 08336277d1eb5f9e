/*
 * Works out what a run would change for a project and prints it without running it. runPlan
 * collects and reads the project, loads the stored state, makes the plan and has planJson turn it
 * into one JSON object. That object is either written as it is or rendered by planText, so both
 * outputs come from the same data. Sensitive values are masked while the object is built, and the
 * rendering functions work from the object alone.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/json.hpp>

#include "client/fleet/fleet.h"
#include "commands.h"
#include "json_fields.h"
#include "output.h"
#include "planner.h"
#include "sensitive.h"
#include "source.h"
#include "state/paths.h"
#include "state/state.h"
#include "text.h"

namespace morl::client {

namespace json = boost::json;

namespace {

// The longest verb has seven letters, so mark, space and verb take at most nine columns and fit
// the ten that stepLine reserves.
struct Look {
    char mark;
    const char* verb;
    Colour colour;
};

// How a step of the JSON plan is shown: its action and, for an update, why.
Look lookOf(std::string_view action, std::string_view reason) {
    if (action == "delete")
        return {'-', "delete", Colour::red};
    if (action == "create")
        return {'+', "create", Colour::green};
    if (action == "compare")
        return {'=', "compare", Colour::bold};
    // Whatever is left is an update. Only the reason "triggered" changes its look; "changed" and
    // "blocks" share the yellow one.
    if (reason == "triggered")
        return {'>', "update", Colour::cyan};
    return {'~', "update", Colour::yellow};
}

// One line of a step's detail, indented under the step's own line; blank lines stay empty.
void appendDetail(std::string& out, char mark, std::string_view text, bool colour) {
    // Eight spaces, the mark and one more space make ten columns, so the detail lines up under the
    // id in the step's own line.
    std::string line = "        ";
    line += mark;
    line += ' ';
    line.append(shownText(text));
    // Trimming comes before painting, because the reset code at the end of a painted line would
    // hide its trailing spaces. A blank removed line still keeps its '-'.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (mark == '-')
        line = paint(line, Colour::red, colour);
    else if (mark == '+')
        line = paint(line, Colour::green, colour);
    out += line + "\n";
}

// Splits text at newlines and gives each line the same mark. "a\nb\n" yields two lines, the final
// newline adding no empty third one, and empty text yields none.
void appendWhole(std::string& out, char mark, std::string_view text, bool colour) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        appendDetail(out, mark, text.substr(0, end), colour);
        // Without the npos case, end + 1 would wrap to 0, nothing would be removed and the loop
        // would never end on a last line without a newline.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

// The rendered values of a step: a create's fields, an update's changed fields as a line
// diff. Steps that change nothing of the document show nothing more.
std::string fieldLines(const json::object& step, bool colour) {
    std::string out;
    if (textOf(step, "action") == "create") {
        for (const Field& field : shownFields(textOf(step, "document")))
            appendWhole(out, ' ', field.text, colour);
        return out;
    }
    const json::value* changes = step.if_contains("changes");
    if (changes == nullptr || !changes->is_array())
        return out;
    for (const json::value& change : changes->get_array()) {
        if (!change.is_object())
            continue;
        const json::object& c = change.get_object();
        const json::value* old = c.if_contains("old");
        const json::value* now = c.if_contains("new");
        // A side the document lacks is null in the JSON, so it fails is_string. An added field
        // thus has only a new side and is shown whole with '+', a dropped one only an old side,
        // with '-'.
        bool hasOld = old != nullptr && old->is_string();
        bool hasNew = now != nullptr && now->is_string();
        const json::value* secret = c.if_contains("sensitive");
        // This test comes before the diff because both sides of a sensitive field hold the same
        // placeholder, and a diff of them would show no change at all.
        if (secret != nullptr && secret->is_bool() && secret->get_bool()) {
            appendDetail(out, '~',
                         std::string(textOf(c, "field")) + ": " + std::string(sensitiveMark) +
                             " changes",
                         colour);
        } else if (hasOld && hasNew) {
            for (const DiffLine& line : diffLines(old->get_string(), now->get_string(), 2)) {
                // An entry marked '.' stands for skipped lines and its text is their count: "7" is
                // shown as "... 7 lines unchanged", "1" as "... 1 line unchanged".
                if (line.mark == '.')
                    appendDetail(out, ' ',
                                 "... " + line.text + (line.text == "1" ? " line" : " lines") +
                                     " unchanged",
                                 colour);
                else
                    appendDetail(out, line.mark, line.text, colour);
            }
        } else if (hasOld) {
            appendWhole(out, '-', old->get_string(), colour);
        } else if (hasNew) {
            appendWhole(out, '+', now->get_string(), colour);
        }
    }
    return out;
}

std::string stepLine(const json::object& step, bool colour) {
    std::string_view action = textOf(step, "action");
    std::string_view reason = textOf(step, "reason");
    Look look = lookOf(action, reason);
    std::string head = std::string(1, look.mark) + " " + look.verb;
    // Padding is done before painting, since the escape codes would count as characters: "+
    // create" has eight and gets two spaces, with or without colour.
    head.resize(10, ' ');
    std::string line = (action == "compare" ? head : paint(head, look.colour, colour));
    line.append(shownText(textOf(step, "id")))
        .append(" (")
        .append(shownText(textOf(step, "kind")))
        .append(")");
    // Such an update is listed even if the document did not change, so the line gives the reason,
    // then any trigger prefixes in quotes, as in: firing "a" "b".
    if (reason == "blocks") {
        line += ": updated on every run (it declares blocks)";
        if (const json::value* triggers = step.if_contains("triggers");
            triggers != nullptr && triggers->is_array() && !triggers->get_array().empty()) {
            line += ", firing";
            for (const json::value& prefix : triggers->get_array())
                if (prefix.is_string())
                    line.append(" \"").append(shownText(prefix.get_string())).append("\"");
        }
    } else if (reason == "triggered")
        line.append(": triggered by \"").append(shownText(textOf(step, "prefix"))).append("\"");
    line += "\n";
    if (std::string_view origin = textOf(step, "origin"); !origin.empty())
        line.append(std::string(10, ' ')).append("from ").append(shownText(origin)).append("\n");
    line += fieldLines(step, colour);
    return line;
}

// These strings are the ones lookOf, fieldLines and stepLine compare with, so they must change
// together. A triggered update is also called "update"; its reason tells it apart.
const char* actionName(Action action) {
    switch (action) {
    case Action::remove:
        return "delete";
    case Action::create:
        return "create";
    case Action::update:
    case Action::trigger:
        return "update";
    case Action::compare:
        return "compare";
    }
    return "";
}

// A document without triggers gives an empty array rather than null, and stepLine then leaves out
// the "firing" part.
json::value triggersJson(const Document& doc) {
    json::array list;
    if (doc.Annotations.Triggers)
        for (const std::string& prefix : *doc.Annotations.Triggers)
            list.push_back(json::value(jsonText(prefix)));
    return list;
}

// Turns one step into the object that stepLine reads. step.doc is dereferenced for every action,
// deletes included, so the plan must always set it.
json::object stepObject(const PlanStep& step, const Masker& mask, const Origins& origins) {
    json::object s{{"action", actionName(step.action)},
                   {"kind", jsonText(step.doc->Kind)},
                   {"id", jsonText(step.doc->ID)}};
    // The lookup goes by the document's pointer, so a step must point at the very object origins
    // was built from; an equal copy would not be found.
    if (auto origin = origins.find(step.doc); origin != origins.end())
        s["origin"] = jsonText(origin->second);
    if (step.action == Action::update)
        s["reason"] = step.afterCompare ? "blocks" : "changed";
    if (step.afterCompare)
        s["triggers"] = triggersJson(*step.doc);
    // The rendered document, as the daemon receives it; for a changed one, what differs. The
    // fields a document marks sensitive, and the values of sensitive variables, are not shown.
    if (step.action == Action::create || (step.action == Action::update && step.old)) {
        std::vector<std::string> hidden = sensitiveFields(*step.doc);
        std::string form = normalisedForm(*step.doc);
        if (step.old) {
            std::vector<std::string> hiddenBefore = sensitiveFields(*step.old);
            // Fields marked sensitive in either version are hidden on both sides. Otherwise,
            // dropping the mark from a field in the new document would print its old value.
            hidden.insert(hidden.end(), hiddenBefore.begin(), hiddenBefore.end());
            json::array changes;
            // The comparison uses the unmasked forms, so a change from one secret value to another
            // is still found; masking is applied afterwards to what is stored in the object.
            for (const FieldChange& change : changedFields(normalisedForm(*step.old), form)) {
                bool secret = std::find(hidden.begin(), hidden.end(), change.key) != hidden.end();
                // Gives null for a side that lacks the field, the placeholder for a sensitive
                // field, and otherwise the text with the values of sensitive variables masked.
                auto side = [&](const std::optional<std::string>& text) {
                    if (!text)
                        return json::value(nullptr);
                    if (secret)
                        return json::value(change.key + ": " + std::string(sensitiveMark) + "\n");
                    return json::value(jsonText(mask(*text)));
                };
                json::object c{{"field", jsonText(change.key)},
                               {"old", side(change.old)},
                               {"new", side(change.now)}};
                // The key is present only when true; fieldLines takes its absence as not
                // sensitive.
                if (secret)
                    c["sensitive"] = true;
                changes.push_back(std::move(c));
            }
            s["changes"] = std::move(changes);
        }
        s["document"] = jsonText(mask(maskedForm(form, hidden)));
    }
    if (step.action == Action::trigger) {
        s["reason"] = "triggered";
        s["prefix"] = jsonText(step.prefix);
    }
    return s;
}

} // namespace

json::object planJson(const std::string& projectID, const std::string& statePath, bool firstJob,
                      const Plan& plan, const Masker& mask, const Origins& origins) {
    json::array steps;
    // The deletes in the order the run takes them, then the rest in plan order.
    for (const PlanStep* step : deleteOrder(plan))
        steps.push_back(stepObject(*step, mask, origins));
    for (const PlanStep& step : plan.steps)
        if (step.action != Action::remove)
            steps.push_back(stepObject(step, mask, origins));
    const PlanCounts& c = plan.counts;
    // In a Boost.JSON initializer list, nested pairs that each start with a string become an
    // object, so an entry of another shape would turn "counts" into an array.
    return {{"project", jsonText(projectID)},
            {"stateFile", jsonText(statePath)},
            {"firstJob", firstJob},
            {"steps", std::move(steps)},
            {"counts",
             {{"create", c.create},
              {"update", c.update},
              {"delete", c.remove},
              {"compare", c.compare},
              {"trigger", c.trigger}}},
            {"changes", c.changes()}};
}

// Warnings and errors go to standard error and only the plan goes to standard output, so the JSON
// stays parseable even when something is said.
int runPlan(const PlanOptions& options) {
    Result<Project> collected = collectProject(options.project);
    if (!collected) {
        say(collected.error().text);
        return 1;
    }
    Project& project = collected.value();
    if (Result<void> read = readProject(project); !read) {
        sayLines(read.error().text);
        return 1;
    }
    // Warnings do not stop the plan, unlike the failures around them, which return 1 before
    // anything is written to standard output.
    for (const std::string& warning : kindWarnings(project, Paths{}.entitiesDir))
        say(warning);
    std::string source = jobSource(options.source, options.bundled, project.pwd);
    if (Result<void> same = checkProjectSource(project.id, source, options.adopt); !same) {
        say(same.error().text);
        return 1;
    }
    Masker mask(sensitiveValuesOf(project));

    std::string statePath = stateFilePath(Paths{}, project.id);
    Result<std::vector<Document>> stored = loadState(Paths{}, project.id);
    if (!stored) {
        for (const std::string& line : unreadableState(project.id, stored.error()))
            say(line);
        return 1;
    }
    struct stat info {};
    // Only ENOENT means a first job; another stat failure, such as a denied directory, does not.
    // errno is read only once stat has failed, as it means nothing after a success.
    bool firstJob = ::stat(statePath.c_str(), &info) != 0 && errno == ENOENT;
    // With JSON the same fact is in the object's "firstJob", so it is not said as well.
    if (firstJob && !options.json)
        say("no state of " + project.id + " on this machine: this is its first job");

    // The list holds pointers into project, and the steps refer to documents by pointer too, so
    // project and stored must stay alive and unchanged until planJson has returned.
    std::vector<const Document*> docs = project.documents();
    Plan plan = makePlan(stored.value(), docs);
    json::object object = planJson(project.id, statePath, firstJob, plan, mask, originsOf(project));
    if (options.json) {
        writeOut(json::serialize(object) + "\n");
    } else {
        writeOut(planText(object, colourWanted(STDOUT_FILENO)));
        if (plan.counts.compare > 0)
            say(planLooksNotAtTheMachine);
    }
    // A script can tell the outcomes apart by status: 0 for nothing to change, 2 for pending
    // changes, 1 for a plan that could not be made.
    return plan.counts.changes() ? 2 : 0;
}

// Renders the object planJson builds. Entries of the wrong type are skipped rather than failing,
// and the closing line with the counts is written even when there are no steps.
std::string planText(const json::object& plan, bool colour) {
    std::string out;
    if (const json::value* steps = plan.if_contains("steps"); steps && steps->is_array())
        for (const json::value& step : steps->get_array())
            if (step.is_object())
                out += stepLine(step.get_object(), colour);
    // c is a reference and may refer to none, so none has to be a named object that lives as long
    // as c does.
    json::object none;
    const json::value* counts = plan.if_contains("counts");
    const json::object& c = counts && counts->is_object() ? counts->get_object() : none;
    out.append(shownText(textOf(plan, "project")))
        .append(": " + std::to_string(countOf(c, "create")) + " to create, " +
                std::to_string(countOf(c, "update")) + " to update, " +
                std::to_string(countOf(c, "delete")) + " to delete, " +
                std::to_string(countOf(c, "compare")) + " to compare, " +
                std::to_string(countOf(c, "trigger")) + " triggered updates\n");
    return out;
}

} // namespace morl::client
