// morl destroy on every host of an inventory: the deletes each host would run, one
// confirmation, then the destroy itself on every host, with the table of apply.
#include <unistd.h>

#include <algorithm>

#include "client/events.h"
#include "client/output.h"
#include "client/source.h"
#include "fleet.h"
#include "fleet_output.h"
#include "fleet_run.h"
#include "inventory.h"

namespace morl::client {

// Refusals come in order of cost: the project id, then the terminal, then the inventory and its
// batching, so a bad command line returns codes.input() before a host is contacted. The dry run
// and its question are skipped with --yes.
int runFleetDestroy(const DestroyOptions& options, const FleetOptions& fleet) {
    ExitCodes codes{false};
    std::string id;
    std::string source;
    if (!options.dir.empty()) {
        ProjectArgs args;
        args.paths = {options.dir};
        args.project = options.project;
        Result<Project> collected = collectProject(args);
        if (!collected) {
            say(collected.error().text);
            return codes.input();
        }
        id = collected.value().id;
        // Only the directory form has a source. With --project alone source stays empty, and the
        // remote command then gets no --source.
        source = fleetSource(collected.value().pwd);
    } else if (options.project) {
        id = *options.project;
    } else {
        say("destroy needs the project's directory or --project ID");
        return codes.input();
    }
    // Both ways to an id meet here, before it goes into the messages and the remote command lines.
    if (Result<void> checked = checkBundleProjectID(id); !checked) {
        say(checked.error().text);
        return codes.input();
    }
    if (!options.yes && (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1)) {
        say("destroy asks before it deletes, and there is no terminal to ask on: give --yes to "
            "destroy " +
            id + " without asking");
        return codes.input();
    }
    Result<std::vector<InventoryHost>> taken = fleetHosts(fleet);
    if (!taken) {
        say(taken.error().text);
        return codes.input();
    }
    Result<Batching> batching = fleetBatching(fleet);
    if (!batching) {
        say(batching.error().text);
        return codes.input();
    }
    // argv is taken by value, so each call extends its own copy. The dry run and the destroy both
    // get their project, source and --adopt here; if they differed, the answer would be given for
    // other deletes than those run.
    auto remote = [&](std::vector<std::string> argv) {
        argv.insert(argv.end(), {"--project", id});
        if (!source.empty())
            argv.insert(argv.end(), {"--source", source});
        if (options.adopt)
            argv.push_back("--adopt");
        return argv;
    };
    // The runs are given this string's address, so it is static and stays valid however long they
    // hold it.
    static const std::string noInput;
    auto runs = [&](const std::vector<std::string>& argv) {
        std::vector<HostRun> hosts;
        for (const InventoryHost& host : taken.value())
            hosts.push_back(hostRun(fleet, host, argv, &noInput));
        return hosts;
    };

    if (!options.yes) {
        // What each host would delete, then one question for all of them.
        std::vector<HostRun> hosts = runs(remote({"morl", "destroy", "--dry-run", "--json"}));
        PlanOptions planOptions;
        PlanHandler handler(planOptions, hosts.size());
        Batching looking = batching.value();
        // A plan arrives as one JSON line, so a line may here be as long as the host's whole
        // output. looking is a copy: the destroy below keeps the usual line limit.
        looking.maxOutLine = looking.maxHostOutput;
        Result<int> signal = runBatches(hosts, looking, handler, planCountNames.size(), false);
        if (!signal) {
            say(signal.error().text);
            return codes.unreachable();
        }
        // The table and the key warnings come before the signal is looked at, so an interrupted
        // look still shows what was learned.
        printTable(planCountNames, handler.rows(hosts), "PLAN");
        warnChangedKeys(hosts);
        if (signal.value() != 0)
            return ExitCodes::interrupted(signal.value());
        // One host without a usable plan stops the destroy for all of them, since the question
        // could not cover its deletes.
        if (handler.status(0) == 1) {
            say("not every host could say what it would delete: nothing was destroyed");
            return 1;
        }
        if (handler.status(0) == 0) {
            say("no host holds " + id + ": nothing to destroy");
            return 0;
        }
        if (!askYes("Destroy project " + id +
                    " on these hosts: run the deletes "
                    "above and forget its state?")) {
            say("nothing was destroyed");
            return 1;
        }
    }

    // These are new HostRun objects: the earlier ones carry the status, errors and stop of the dry
    // run.
    std::vector<HostRun> hosts =
        runs(remote({"morl", "destroy", "--yes", "--json", "--detailed-exitcodes"}));
    ApplyOptions applyOptions;
    applyOptions.json = options.json;
    ApplyHandler handler(applyOptions, hosts.size());
    Result<int> signal =
        runBatches(hosts, batching.value(), handler, applyCountNames.size(), options.json);
    if (!signal) {
        say(signal.error().text);
        return codes.unreachable();
    }
    std::vector<Row> rows = handler.rows(hosts);
    printTable(applyCountNames, rows, "VERDICT");
    if (options.json)
        writeEvent(summaryEvent(id, summaryRows(rows), Masker()));
    warnChangedKeys(hosts);
    HostOutcome worst = worstOutcome(handler.outcomes());
    // A signal received here sets the exit status only when interrupted is the worst outcome; in
    // the other cases outcomeStatus decides.
    if (worst == HostOutcome::interrupted && signal.value() != 0)
        return ExitCodes::interrupted(signal.value());
    return outcomeStatus(worst, codes);
}

} // namespace morl::client
