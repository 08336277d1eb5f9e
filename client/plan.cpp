#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>

#include "commands.h"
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

Look lookOf(const PlanStep& step) {
    switch (step.action) {
    case Action::remove:
        return {'-', "delete", Colour::red};
    case Action::create:
        return {'+', "create", Colour::green};
    case Action::update:
        return {'~', "update", Colour::yellow};
    case Action::compare:
        return {'=', "compare", Colour::bold};
    case Action::trigger:
        return {'>', "update", Colour::cyan};
    }
    return {'?', "", Colour::bold};
}

std::string stepLine(const PlanStep& step, bool colour) {
    Look look = lookOf(step);
    std::string head = std::string(1, look.mark) + " " + look.verb;
    head.resize(10, ' ');
    std::string line = (step.action == Action::compare ? head : paint(head, look.colour, colour)) +
                       step.doc->ID + " (" + step.doc->Kind + ")";
    if (step.afterCompare)
        line += ": declares blocks, so it is updated on every run";
    else if (step.action == Action::trigger)
        line += ": triggered by \"" + step.prefix + "\"";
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

std::string countLine(const std::string& project, const PlanCounts& c) {
    return project + ": " + std::to_string(c.create) + " to create, " + std::to_string(c.update) +
           " to update, " + std::to_string(c.remove) + " to delete, " + std::to_string(c.compare) +
           " to compare, " + std::to_string(c.trigger) + " triggered updates\n";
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
        say("cannot read the state of " + project.id + ": " + stored.error().text);
        return 1;
    }
    struct stat info {};
    bool firstJob = ::stat(statePath.c_str(), &info) != 0 && errno == ENOENT;
    if (firstJob && !options.json)
        say("no state of " + project.id + " on this machine: this is its first job");

    std::vector<const Document*> docs = project.documents();
    Plan plan = makePlan(stored.value(), docs);
    if (options.json) {
        writeOut(json::serialize(planObject(project, statePath, firstJob, plan)) + "\n");
    } else {
        bool colour = colourWanted(STDOUT_FILENO);
        std::string out;
        for (const PlanStep& step : plan.steps)
            out += stepLine(step, colour);
        out += countLine(project.id, plan.counts);
        writeOut(out);
    }
    return plan.counts.changes() ? 2 : 0;
}

} // namespace morl::client
