// morl destroy: retires a project from this machine.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <boost/json.hpp>

#include "apply_job.h"
#include "client/fleet/fleet.h"
#include "commands.h"
#include "events.h"
#include "interrupt.h"
#include "model/control.h"
#include "output.h"
#include "planner.h"
#include "source.h"
#include "state/paths.h"
#include "state/state.h"

namespace morl::client {

namespace json = boost::json;

namespace {

// Builds what runDestroy posts once the deletes have run: a document of forgetKind whose ID is the
// project, in the same normalised form as the other documents sent to the daemon.
std::string forgetDocument(const std::string& projectID) {
    Document doc;
    doc.Kind = std::string(forgetKind);
    doc.ID = projectID;
    return normalisedForm(doc);
}

// The directory a fleet run unpacked the project to: morl's own copy, which goes with it.
void removeProjectCopy(const std::string& projectID) {
    if (!checkBundleProjectID(projectID))
        return; // an id that cannot name a copy there
    std::error_code ec;
    std::filesystem::path copy = std::filesystem::path(projectsDirectory) / projectID;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(copy, ec)))
        std::filesystem::remove_all(copy, ec);
}

} // namespace

// Goes through fixed stages: settle the project, check its id and source, load its state, show the
// plan, ask, run the deletes, and last have the daemon forget the state. A stage that fails
// returns at once, so the forget document is posted only after a job that reported success.
int runDestroy(const DestroyOptions& options) {
    ExitCodes codes{options.detailedExitCodes};
    installInterruptHandlers();
    // The job runner and the end event take apply options, so the settings of destroy are carried
    // over into a set of them.
    ApplyOptions apply;
    apply.socketPath = options.socketPath;
    apply.waitSeconds = options.waitSeconds;
    apply.json = options.json;
    apply.detailedExitCodes = options.detailedExitCodes;
    apply.project.project = options.project;
    // For refusals before any job starts: says why, writes a rejected end event and gives back the
    // status, so that a caller can return the call itself.
    auto refuse = [&](const std::string& text, int status) {
        say(text);
        writeApplyEndEvent(apply, text, VerdictClass::rejected);
        return status;
    };

    // The project: named by --project, else by its directory, which is also where its scripts
    // run and where it comes from.
    Project project;
    // A source given in the options wins. Without one the project directory stands in, but only
    // when a directory was given; with --project alone it stays empty.
    std::string source = options.source;
    if (!options.dir.empty()) {
        ProjectArgs args;
        args.paths = {options.dir};
        args.project = options.project;
        Result<Project> collected = collectProject(args);
        if (!collected)
            return refuse(collected.error().text, codes.input());
        project.id = collected.value().id;
        project.pwd = collected.value().pwd;
        if (source.empty())
            source = project.pwd;
    } else if (options.project) {
        // The deletes run where the project's scripts ran: the directory it was last applied
        // from on this machine, else the copy a fleet run unpacked.
        project.id = *options.project;
        std::error_code ec;
        std::string copy = std::string(projectsDirectory) + "/" + project.id;
        // The kept source serves only if it could be loaded, is an absolute path and is still a
        // directory. Failing that the unpacked copy is taken, and \"/\" when there is no such copy
        // either.
        Result<std::optional<std::string>> kept = loadSource(Paths{}, project.id);
        if (kept && kept.value() && kept.value()->starts_with("/") &&
            std::filesystem::is_directory(*kept.value(), ec))
            project.pwd = *kept.value();
        else
            project.pwd = std::filesystem::is_directory(copy, ec) ? copy : "/";
    } else {
        return refuse("destroy needs the project's directory or --project ID", codes.input());
    }
    // The id may have come from the directory instead of --project, so the settled one is put in
    // before the job runs with these options.
    apply.project.project = project.id;
    if (Result<void> valid = checkProjectArgument(project.id); !valid)
        return refuse(valid.error().text, codes.input());
    if (Result<void> same = checkProjectSource(project.id, source, options.adopt); !same) {
        say(same.error().text);
        return refuse("nothing was destroyed", codes.input());
    }

    std::string statePath = stateFilePath(Paths{}, project.id);
    // Only ENOENT counts as having no state. Any other failure of stat goes on to loadState, whose
    // error is then reported, so an unreadable state is not taken for a missing one.
    struct stat info {};
    if (::stat(statePath.c_str(), &info) != 0 && errno == ENOENT) {
        say("no state of " + project.id + " on this machine: nothing to destroy");
        // A dry run in JSON still prints a plan object here, with no steps and a delete count of
        // 0, so its reader need not handle a missing state apart.
        if (options.dryRun && options.json)
            writeOut(json::serialize(json::object{{"project", project.id},
                                                  {"stateFile", statePath},
                                                  {"firstJob", true},
                                                  {"steps", json::array()},
                                                  {"counts", {{"delete", 0}}},
                                                  {"changes", false}}) +
                     "\n");
        else
            writeApplyEndEvent(apply, "no state of " + project.id + ": nothing to destroy",
                               VerdictClass::succeeded);
        return 0;
    }
    Result<std::vector<Document>> stored = loadState(Paths{}, project.id);
    if (!stored) {
        // Must hold at least one line, since the first also becomes the text of the end event.
        std::vector<std::string> lines = unreadableState(project.id, stored.error());
        for (const std::string& line : lines)
            say(line);
        writeApplyEndEvent(apply, lines.front(), VerdictClass::failed);
        return codes.verdict(false, false);
    }
    // Planned against an empty list of documents: nothing in the stored state is wanted any
    // longer, which is what turns it into deletes.
    Plan plan = makePlan(stored.value(), {});
    json::object shown = planJson(project.id, statePath, false, plan, Masker());
    if (options.dryRun) {
        if (options.json)
            writeOut(json::serialize(shown) + "\n");
        else
            writeOut(planText(shown, colourWanted(STDOUT_FILENO)));
        // The status tells whether there is work: 3 planned deletes give 2, none gives 0. No job
        // has run by then.
        return plan.counts.remove > 0 ? 2 : 0;
    }
    if (!options.json)
        writeOut(planText(shown, colourWanted(STDOUT_FILENO)));
    if (!options.yes) {
        // The question needs someone at both ends, so standard input and standard error must each
        // be a terminal. In a pipeline or a scheduled run the command refuses instead of waiting
        // for an answer.
        if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1)
            return refuse("destroy asks before it deletes, and there is no terminal to ask on: "
                          "give --yes to destroy " +
                              project.id + " without asking",
                          codes.input());
        if (!askYes("Destroy project " + project.id + " on this machine: delete " +
                    std::to_string(plan.counts.remove) + " entities and forget its state?")) {
            say("nothing was destroyed");
            return 1;
        }
    }

    JobReport report = runProjectJob(project, apply, Masker(), JobKind::destroy);
    // Without a successful verdict the forget document is never sent. The state then still lists
    // what remains, and a later destroy can take it up from there.
    if (!report.verdict || !report.ok) {
        if (report.verdict)
            say("the state of " + project.id +
                " is kept with what was not deleted: morl destroy again once that is mended");
        return report.status;
    }
    Result<std::unique_ptr<Connection>> conn = Connection::open(options.socketPath);
    // A failed connect is turned into a failed reply, so that one check below covers connecting,
    // posting and the answer alike.
    Result<Connection::Reply> reply = conn ? conn.value()->post(forgetDocument(project.id))
                                           : Result<Connection::Reply>(conn.error());
    const std::string body = reply ? reply.value().body : "";
    // The answer is the first line of the body. Without a line feed find gives npos, and substr
    // then takes the whole body.
    std::optional<ForgetAnswer> answer = forgetAnswerOf(body.substr(0, body.find('\n')));
    if (!reply || reply.value().status != 200 || !answer) {
        say("every delete ran, but the state of " + project.id + " could not be removed: " +
            (reply ? body.substr(0, body.find('\n')) : reply.error().text) + " (morl state rm " +
            project.id + " removes it)");
        // Failed, yet with changes made: the deletes did run and only the state is left over.
        return codes.verdict(false, true);
    }
    removeProjectCopy(project.id);
    if (!options.json)
        say("forgot the state of " + project.id + ": it is no longer applied on this machine");
    if (report.summary.counts.kept > 0)
        say(std::to_string(report.summary.counts.kept) +
            " kept (see above) stay on this machine, no longer managed by morl");
    return report.status;
}

} // namespace morl::client
