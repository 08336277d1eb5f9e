#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>

#include "client/fleet/fleet.h"
#include "commands.h"
#include "json_fields.h"
#include "output.h"
#include "planner.h"
#include "state/paths.h"
#include "state/state.h"
#include "text.h"

namespace morl::client {

namespace json = boost::json;

namespace {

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
    if (reason == "triggered")
        return {'>', "update", Colour::cyan};
    return {'~', "update", Colour::yellow};
}

// One line of a step's detail, indented under the step's own line; blank lines stay empty.
void appendDetail(std::string& out, char mark, std::string_view text, bool colour) {
    std::string line = "        ";
    line += mark;
    line += ' ';
    line.append(shownText(text));
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (mark == '-')
        line = paint(line, Colour::red, colour);
    else if (mark == '+')
        line = paint(line, Colour::green, colour);
    out += line + "\n";
}

void appendWhole(std::string& out, char mark, std::string_view text, bool colour) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        appendDetail(out, mark, text.substr(0, end), colour);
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
        bool hasOld = old != nullptr && old->is_string();
        bool hasNew = now != nullptr && now->is_string();
        if (hasOld && hasNew) {
            for (const DiffLine& line : diffLines(old->get_string(), now->get_string(), 2)) {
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
    head.resize(10, ' ');
    std::string line = (action == "compare" ? head : paint(head, look.colour, colour));
    line.append(shownText(textOf(step, "id")))
        .append(" (")
        .append(shownText(textOf(step, "kind")))
        .append(")");
    if (reason == "blocks")
        line += ": declares blocks, so it is updated on every run";
    else if (reason == "triggered")
        line.append(": triggered by \"").append(shownText(textOf(step, "prefix"))).append("\"");
    line += "\n";
    line += fieldLines(step, colour);
    return line;
}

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

json::object planObject(const Project& project, const std::string& statePath, bool firstJob,
                        const Plan& plan) {
    json::array steps;
    for (const PlanStep& step : plan.steps) {
        json::object s{
            {"action", actionName(step.action)}, {"kind", step.doc->Kind}, {"id", step.doc->ID}};
        if (step.action == Action::update)
            s["reason"] = step.afterCompare ? "blocks" : "changed";
        // The rendered document, as the daemon receives it; for a changed one, what differs.
        if (step.action == Action::create || (step.action == Action::update && step.old)) {
            std::string form = normalisedForm(*step.doc);
            if (step.old) {
                json::array changes;
                for (const FieldChange& change : changedFields(normalisedForm(*step.old), form))
                    changes.push_back(json::object{
                        {"field", change.key},
                        {"old", change.old ? json::value(*change.old) : json::value(nullptr)},
                        {"new", change.now ? json::value(*change.now) : json::value(nullptr)}});
                s["changes"] = std::move(changes);
            }
            s["document"] = std::move(form);
        }
        if (step.action == Action::trigger) {
            s["reason"] = "triggered";
            s["prefix"] = step.prefix;
        }
        steps.push_back(std::move(s));
    }
    const PlanCounts& c = plan.counts;
    return {{"project", project.id},
            {"stateFile", statePath},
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

void sayLines(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        say(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

} // namespace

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
    for (const std::string& warning : kindWarnings(project, Paths{}.entitiesDir))
        say(warning);

    std::string statePath = stateFilePath(Paths{}, project.id);
    Result<std::vector<Document>> stored = loadState(Paths{}, project.id);
    if (!stored) {
        for (const std::string& line : unreadableState(project.id, stored.error()))
            say(line);
        return 1;
    }
    struct stat info {};
    bool firstJob = ::stat(statePath.c_str(), &info) != 0 && errno == ENOENT;
    if (firstJob && !options.json)
        say("no state of " + project.id + " on this machine: this is its first job");

    std::vector<const Document*> docs = project.documents();
    Plan plan = makePlan(stored.value(), docs);
    json::object object = planObject(project, statePath, firstJob, plan);
    if (options.json)
        writeOut(json::serialize(object) + "\n");
    else
        writeOut(planText(object, colourWanted(STDOUT_FILENO)));
    return plan.counts.changes() ? 2 : 0;
}

std::string planText(const json::object& plan, bool colour) {
    std::string out;
    if (const json::value* steps = plan.if_contains("steps"); steps && steps->is_array())
        for (const json::value& step : steps->get_array())
            if (step.is_object())
                out += stepLine(step.get_object(), colour);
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
