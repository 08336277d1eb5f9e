#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>

#include "commands.h"
#include "fleet.h"
#include "json_fields.h"
#include "output.h"
#include "paths.h"
#include "planner.h"
#include "state.h"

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

std::string stepLine(const json::object& step, bool colour) {
    std::string_view action = textOf(step, "action");
    std::string_view reason = textOf(step, "reason");
    Look look = lookOf(action, reason);
    std::string head = std::string(1, look.mark) + " " + look.verb;
    head.resize(10, ' ');
    std::string line = (action == "compare" ? head : paint(head, look.colour, colour));
    line.append(textOf(step, "id")).append(" (").append(textOf(step, "kind")).append(")");
    if (reason == "blocks")
        line += ": declares blocks, so it is updated on every run";
    else if (reason == "triggered")
        line.append(": triggered by \"").append(textOf(step, "prefix")).append("\"");
    return line + "\n";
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
    if (MaybeError problems = readProject(project)) {
        sayLines(problems->text);
        return 1;
    }
    for (const std::string& warning : kindWarnings(project, paths().entitiesDir))
        say(warning);

    std::string statePath = stateFilePath(project.id);
    Result<std::vector<Document>> stored = loadState(project.id);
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
    out.append(textOf(plan, "project"))
        .append(": " + std::to_string(countOf(c, "create")) + " to create, " +
                std::to_string(countOf(c, "update")) + " to update, " +
                std::to_string(countOf(c, "delete")) + " to delete, " +
                std::to_string(countOf(c, "compare")) + " to compare, " +
                std::to_string(countOf(c, "trigger")) + " triggered updates\n");
    return out;
}

} // namespace morl::client
