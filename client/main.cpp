// morl: the command-line client of the morl provisioning daemon.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "client/fleet/fleet.h"
#include "client/fleet/inventory.h"
#include "client/project/facts.h"
#include "commands.h"
#include "output.h"
#include "status.h"
#include "usage.h"

namespace {

using namespace morl::client;

// The exit status of a command line that cannot be parsed: plan and detailed exit codes keep 2
// for "changes", so a usage error is 1 there.
int usageStatus(int argc, char** argv) {
    // Reads the raw arguments, because after a failed parse the option structs cannot be relied
    // on. The flag counts wherever it stands, so it is looked for before the command's name.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--detailed-exitcodes") == 0)
            return 1;
    }
    for (int i = 1; i < argc; ++i) {
        // In "morl --socket /x plan --bad" the value /x would pass for the command if it were not
        // skipped with its option; with the skip, plan is found and the status is 1. The form
        // --socket=/x is one argument that starts with a dash and needs no such step.
        if (std::strcmp(argv[i], "--socket") == 0) {
            ++i;
            continue;
        }
        if (argv[i][0] != '-')
            return std::strcmp(argv[i], "plan") == 0 ? 1 : 2;
    }
    return 2;
}

// Variables for document values and templates; vars.yaml of the project directory comes first.
void addVariableOptions(CLI::App* command, std::vector<std::string>& files,
                        std::vector<std::string>& vars, std::vector<std::string>& secrets) {
    // An option bound to a vector would go on taking the arguments that follow it.
    // allow_extra_args(false) holds each occurrence to one value, so in "--vars-file a.yaml site"
    // the word site is left over for PATH. The same holds for the other repeatable options below.
    command
        ->add_option("--vars-file", files,
                     "Variables from FILE, over vars.yaml of the project directory (repeat; "
                     "later files win; - for standard input)")
        ->type_name("FILE")
        ->allow_extra_args(false);
    command
        ->add_option("--secrets-file", secrets,
                     "Secrets from FILE, over the vars files: variables whose values are never "
                     "shown (repeat; - for standard input)")
        ->type_name("FILE")
        ->allow_extra_args(false);
    command
        ->add_option("--var", vars,
                     "Set variable NAME (a.b for b inside a) to VALUE, over every "
                     "file (repeat)")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
}

// Shared by apply, plan and check, so that the three read a project in the same way. args is bound
// by reference and has to outlive the parse, as do the structs handed to the other helpers here.
void addProjectOptions(CLI::App* command, ProjectArgs& args) {
    addVariableOptions(command, args.varsFiles, args.vars, args.secretFiles);
    command->add_option("--project", args.project, "Project id (default: the directory's name)")
        ->type_name("ID");
    command
        ->add_option("--pwd", args.pwd,
                     "The project directory, the entity scripts' working directory (default: "
                     "the one directory given, else the directory that holds the files; --pwd "
                     ". for the current one)")
        ->type_name("DIR");
    command->add_flag("--allow-unknown-kinds", args.allowUnknownKinds,
                      "Send documents of kinds that are not installed here (only the targets have "
                      "them), unchecked");
    command->add_flag("--allow-unsafe-project", args.allowUnsafeProject,
                      "Run as root, read a project directory, template, source or vars file "
                      "that another user could change (that user then decides what root does)");
    // A positional that takes several values; required() makes a command line without any PATH a
    // parse error, so the commands behind it can count on at least one.
    command
        ->add_option("PATH", args.paths,
                     "YAML files, or directories whose *.yaml and *.yml files are read in name "
                     "order")
        ->required()
        ->type_name("PATH");
}

// Where a project comes from: a job of a project last applied from another directory (or
// machine) is refused unless --adopt; the remote side of a fleet run is told the operator's.
void addSourceOptions(CLI::App* command, bool& adopt, std::string& source) {
    command->add_flag("--adopt", adopt,
                      "Take over a project that was last applied from another directory or "
                      "machine");
    command
        ->add_option("--source", source,
                     "Remote side of --host: where the project comes from (HOST:DIR)")
        ->type_name("HOST:DIR")
        ->group("");
}

// Which hosts of --host/--hosts a command takes, and in which order.
void addSelectionOptions(CLI::App* command, FleetOptions& fleet) {
    // Kept apart from addHostsOptions because inventory list selects and orders hosts too, but
    // runs nothing on them.
    command
        ->add_option("--limit", fleet.limit,
                     "With --host/--hosts: only the hosts or groups PATTERN names (globs, "
                     "comma lists, ! to exclude, all for every host, @FILE for those FILE "
                     "lists)")
        ->type_name("PATTERN");
    // A word outside the list fails the parse, so the code that orders the hosts sees one of these
    // three or the struct's own default.
    command
        ->add_option("--order", fleet.order,
                     "With --host/--hosts: take the hosts in inventory order, sorted by name, or "
                     "shuffled")
        ->type_name("inventory|sorted|shuffle")
        ->check(CLI::IsMember({"inventory", "sorted", "shuffle"}));
}

// The hosts a command reaches over ssh instead of this machine (--host, --hosts), and how.
void addHostsOptions(CLI::App* command, FleetOptions& fleet, const std::string& what) {
    addSelectionOptions(command, fleet);
    command->add_flag("--become", fleet.become,
                      "With --host/--hosts: run morl as root through sudo -n on every host");
    // Commas and repeats mix: "--host a,b --host c" gives a, b and c. The pointer is kept so that
    // --hosts can exclude this option; a run takes its hosts from one of the two.
    CLI::Option* host = command
                            ->add_option("--host", fleet.hosts,
                                         what + " on HOST over ssh instead of this machine "
                                                "(repeat, or separate with commas)")
                            ->type_name("HOST")
                            ->delimiter(',')
                            ->allow_extra_args(false);
    command
        ->add_option("--hosts", fleet.hostsFile,
                     what + " on every host FILE lists (one a line, # comments; an inventory "
                            "when named *.yaml or *.yml)")
        ->type_name("FILE")
        ->excludes(host);
    command
        ->add_option("--parallel", fleet.parallel,
                     "With --host/--hosts: hosts that run at once (default 10)")
        ->type_name("N")
        ->check(CLI::Range(1, 1000).description(""));
    command
        ->add_option("--ssh-option", fleet.sshOptions,
                     "With --host/--hosts: hand NAME=VALUE to ssh as -o NAME=VALUE (repeat; "
                     "only options that shape the connection)")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    // The range goes from one second to 7 * 24 * 3600 = 604800 seconds, which is a week. Zero
    // cannot be given, so fleetMisuse can read 0 as the option being absent.
    command
        ->add_option("--timeout", fleet.timeoutSeconds,
                     "With --host/--hosts: end a host's run here after SECONDS (its row says "
                     "whether its run goes on there)")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 7 * 24 * 3600).description(""));
    // The size stays text here and the parser does not check its form. fleetMisuse compares it
    // with the text 256M to see whether it was changed.
    command
        ->add_option("--max-host-output", fleet.maxHostOutput,
                     "With --host/--hosts: end a host's run as rejected after SIZE bytes of its "
                     "output (K, M, G; default 256M)")
        ->type_name("SIZE");
}

// Running on many machines over ssh (--host, --hosts), and the remote side (--bundle).
void addFleetOptions(CLI::App* command, FleetOptions& fleet, BundleOptions& bundle,
                     const std::string& what) {
    // Has to come first: the excludes calls on --bundle look up --host and --hosts by name at
    // once, and fail when the command does not have them yet.
    addHostsOptions(command, fleet, what);
    command
        ->add_option("--serial", fleet.serial,
                     "With --host/--hosts: run the hosts in batches of N (or P% of them), one "
                     "batch after another")
        ->type_name("N|P%");
    command
        ->add_option("--max-fail", fleet.maxFail,
                     "With --host/--hosts: start no further host once more than N (or P%) of "
                     "the hosts have failed")
        ->type_name("N|P%");
    command
        ->add_option("--failed-hosts", fleet.failedHostsFile,
                     "With --host/--hosts: write the hosts that did not succeed to FILE, one a "
                     "line, for --limit @FILE")
        ->type_name("FILE");
    command
        ->add_option("--bundle", bundle.source,
                     "Remote side of --host: read the project as a bundle from SOURCE (- for "
                     "standard input); PATHs name its files")
        ->type_name("SOURCE")
        ->excludes("--host")
        ->excludes("--hosts");
    command
        ->add_option("--bundle-size", bundle.size,
                     "With --bundle: the bundle's exact size; a shorter input is refused")
        ->type_name("BYTES");
}

// What the command line cannot say by itself; a usage error when set.
std::optional<std::string> fleetMisuse(const FleetOptions& fleet, const BundleOptions& bundle,
                                       const std::string& socketPath) {
    // The parser does not relate these options to --host or --hosts, so their values are compared
    // with the defaults. An option given with its default value, such as --order inventory,
    // therefore passes without a host.
    if (!fleet.wanted() &&
        (!fleet.sshOptions.empty() || fleet.parallel != defaultParallel || !fleet.limit.empty() ||
         fleet.order != "inventory" || !fleet.serial.empty() || !fleet.maxFail.empty() ||
         fleet.become || fleet.timeoutSeconds != 0 || fleet.maxHostOutput != "256M" ||
         !fleet.failedHostsFile.empty()))
        return "--parallel, --ssh-option, --limit, --order, --serial, --max-fail, --become, "
               "--timeout, --max-host-output and --failed-hosts go with --host or --hosts";
    // size is optional, so it tells an absent option from one that was given, whatever its number.
    if (bundle.size && !bundle.wanted())
        return "--bundle-size goes with --bundle";
    // Compares the path and not the presence of the option: naming the default socket together
    // with --host is accepted, since it changes nothing.
    if (fleet.wanted() && socketPath != defaultSocket)
        return "--socket does not go with --host or --hosts: each host uses its own daemon";
    return std::nullopt;
}

// Declared ahead because projectMisuse calls it before its definition.
bool readsStandardInput(const ProjectArgs& args);

// fleetMisuse for a command that reads a project, which may come in a bundle with its source.
std::optional<std::string> projectMisuse(const FleetOptions& fleet, const BundleOptions& bundle,
                                         const std::string& socketPath, const std::string& source,
                                         const ProjectArgs& project) {
    // The first misuse found is the one reported; the general fleet rules come before those about
    // the project.
    if (std::optional<std::string> misuse = fleetMisuse(fleet, bundle, socketPath))
        return misuse;
    if (!source.empty() && !bundle.wanted())
        return "--source goes with --bundle";
    // A host has its own standard input, and a bundle read from - already takes up this one, so a
    // path of - has no place in either.
    if ((fleet.wanted() || bundle.wanted()) && readsStandardInput(project))
        return "- (standard input) does not go with --host, --hosts or --bundle";
    return std::nullopt;
}

// Standard input carries the project only to this machine's daemon.
bool readsStandardInput(const ProjectArgs& args) {
    // Only an argument that is exactly - stands for standard input; ./- is an ordinary file name.
    return std::find(args.paths.begin(), args.paths.end(), "-") != args.paths.end();
}

// Builds the tree of command names by recursion, so that state holds list, show and rm as its
// children, and a command without subcommands gets an empty list.
std::vector<CommandName> commandNames(CLI::App* app) {
    std::vector<CommandName> names;
    // With a filter get_subcommands goes through all registered commands; without one it returns
    // those that were parsed, and before the parse there are none.
    for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; }))
        names.push_back({sub->get_name(), commandNames(sub)});
    return names;
}

// Parses the command line and runs the command. failureStatus is set to the status the chosen
// command documents for a failure, for a failure that escapes it.
int runCommandLine(int argc, char** argv, int& failureStatus) {
    // Holds until a command is chosen, so that a failure during setup or parsing ends with the
    // status of a usage error. Each branch after the parse replaces it with its own.
    failureStatus = usageStatus(argc, argv);
    CLI::App app{"morl: provision this machine through the morl daemon: plan a project's "
                 "documents against its state, apply them, and look at what is applied.",
                 "morl"};
    // MORL_VERSION has to be defined as a string literal, since the compiler joins it to the text
    // before it.
    app.set_version_flag("--version", "morl " MORL_VERSION);
    app.require_subcommand(1);
    // Lets a command hand options it does not know to its parent, so that "morl plan --socket /x"
    // works like "morl --socket /x plan". Commands inherit this setting when they are added, so it
    // must come before the first add_subcommand.
    app.fallthrough();
    app.footer("Each command's --help lists its exit statuses; morl(1) has them all.");
    // The options write into this and the other locals of this function by reference. They have to
    // stay in scope until the chosen command has returned.
    std::string socketPath(defaultSocket);
    app.add_option("--socket", socketPath, "The daemon's control socket")
        ->type_name("PATH")
        ->capture_default_str();

    ApplyOptions apply;
    CLI::App* applyCommand =
        app.add_subcommand("apply", "Send a project's documents as one job and follow its run");
    applyCommand->footer(
        "Exit status: 0 success, 1 failure, 2 usage or refused input, 3 another job holds the "
        "daemon, 4 daemon unreachable or no verdict, 130 interrupted (see morl(1) for "
        "--detailed-exitcodes).");
    addProjectOptions(applyCommand, apply.project);
    addSourceOptions(applyCommand, apply.adopt, apply.source);
    // expected(0, 1) makes the value optional: --wait alone takes the default text 600, --wait=30
    // gives 30, and without the option waitSeconds keeps its initial value. The upper limit is 365
    // * 24 * 3600 = 31536000 seconds, one year. check, destroy and abort declare theirs in the
    // same way.
    applyCommand
        ->add_option("--wait", apply.waitSeconds,
                     "While another job holds the daemon, retry for up to SECONDS (600 when "
                     "given bare) instead of failing")
        ->expected(0, 1)
        ->default_str("600")
        ->type_name("[=SECONDS]")
        ->check(CLI::Range(0, 365 * 24 * 3600).description(""));
    applyCommand->add_flag("--json", apply.json, "Standard output as JSON Lines events");
    applyCommand->add_flag("-q,--quiet", apply.quiet, "Print only the verdict and the summary");
    applyCommand->add_flag("--detailed-exitcodes", apply.detailedExitCodes,
                           "0 no change, 2 changes, 4 failure, 6 failure after changes");
    // Each command has its own fleet and bundle structs, because the same options are registered
    // once per command and the branches below read only those of the command that was parsed.
    FleetOptions applyFleet;
    BundleOptions applyBundle;
    addFleetOptions(applyCommand, applyFleet, applyBundle, "Apply");

    PlanOptions plan;
    CLI::App* planCommand = app.add_subcommand(
        "plan", "Show what a job would do, from the project's state file; runs nothing");
    // Here 2 is an answer and not an error, which is why usage errors and failures of plan are
    // turned into 1 further on.
    planCommand->footer("Exit status: 0 nothing would change, 2 something would, 1 error.");
    addProjectOptions(planCommand, plan.project);
    addSourceOptions(planCommand, plan.adopt, plan.source);
    planCommand->add_flag("--json", plan.json, "The plan as one JSON object");
    FleetOptions planFleet;
    BundleOptions planBundle;
    addFleetOptions(planCommand, planFleet, planBundle, "Plan");

    CheckOptions check;
    CLI::App* checkCommand = app.add_subcommand(
        "check", "Compare a project with the machine itself: what apply would do; changes nothing");
    checkCommand->footer("Exit status: 0 in sync, 2 differences, 1 a compare could not run or "
                         "another error, 3 another job holds the daemon, 4 the daemon cannot be "
                         "reached; with --host/--hosts the worst host's.");
    addProjectOptions(checkCommand, check.project);
    addSourceOptions(checkCommand, check.adopt, check.source);
    checkCommand->add_flag("--json", check.json, "Standard output as JSON Lines events");
    checkCommand->add_flag("-q,--quiet", check.quiet, "Print only the summary line");
    checkCommand->add_flag("--no-diff", check.noDiff,
                           "Say that a file's content differs, without showing it");
    checkCommand
        ->add_option("--wait", check.waitSeconds,
                     "While another job holds the daemon, retry for up to SECONDS (600 when "
                     "given bare)")
        ->expected(0, 1)
        ->default_str("600")
        ->type_name("[=SECONDS]")
        ->check(CLI::Range(0, 365 * 24 * 3600).description(""));
    FleetOptions checkFleet;
    BundleOptions checkBundle;
    addFleetOptions(checkCommand, checkFleet, checkBundle, "Check");

    DestroyOptions destroy;
    CLI::App* destroyCommand = app.add_subcommand(
        "destroy", "Retire a project: run the deletes of everything it applied, then forget it");
    destroyCommand->footer("Exit status: 0 destroyed or nothing to destroy, 1 a delete failed or "
                           "not confirmed (the state is kept), 2 usage or refused, 3 another job "
                           "holds the daemon, 4 the daemon cannot be reached, 130 interrupted; "
                           "with --host/--hosts the worst host's.");
    // destroy takes one optional directory instead of a list of files, so it declares its few
    // project options itself and does not use addProjectOptions.
    destroyCommand
        ->add_option("DIR", destroy.dir,
                     "The project's directory (its name is the project id, unless --project)")
        ->type_name("DIR");
    destroyCommand->add_option("--project", destroy.project, "The project id")->type_name("ID");
    destroyCommand->add_flag("-y,--yes", destroy.yes, "Destroy without asking");
    destroyCommand->add_flag("--dry-run", destroy.dryRun,
                             "Show the deletes and stop, as plan shows them");
    destroyCommand->add_flag("--json", destroy.json, "Standard output as apply --json has it");
    destroyCommand
        ->add_option("--wait", destroy.waitSeconds,
                     "While another job holds the daemon, retry for up to SECONDS (600 when "
                     "given bare)")
        ->expected(0, 1)
        ->default_str("600")
        ->type_name("[=SECONDS]")
        ->check(CLI::Range(0, 365 * 24 * 3600).description(""));
    addSourceOptions(destroyCommand, destroy.adopt, destroy.source);
    destroyCommand->add_flag("--detailed-exitcodes", destroy.detailedExitCodes)->group("");
    FleetOptions destroyFleet;
    // Only the host options are added: destroy has no batches, no failure limit and no bundle, so
    // those fields keep their defaults and fleetMisuse finds nothing in them.
    addHostsOptions(destroyCommand, destroyFleet, "Destroy");

    // fmt takes the variables and --pwd but has no project id and no hosts, so it registers its
    // options one by one. Its files are not required, unlike the PATH of apply.
    FmtOptions fmt;
    CLI::App* fmtCommand = app.add_subcommand(
        "fmt", "Print documents exactly as the daemon stores them and scripts receive them");
    fmtCommand->footer(
        "Exit status: 0 printed, 2 a file cannot be read or decoded (nothing is printed).");
    fmtCommand->add_flag("--hash", fmt.hash, "Print each document's hash and id instead");
    fmtCommand->add_flag("--literal", fmt.literal,
                         "Print the documents as written: render nothing, check no fields");
    fmtCommand->add_flag("--allow-unknown-kinds", fmt.allowUnknownKinds,
                         "Take documents of kinds that are not installed here");
    addVariableOptions(fmtCommand, fmt.varsFiles, fmt.vars, fmt.secretFiles);
    fmtCommand
        ->add_option("--pwd", fmt.pwd,
                     "Directory of vars.yaml and templates (default: the directory that holds "
                     "the files; none for standard input)")
        ->type_name("DIR");
    fmtCommand->add_option("FILE", fmt.files, "YAML files; standard input when none or -")
        ->type_name("FILE");

    bool factsJson = false;
    CLI::App* factsCommand = app.add_subcommand(
        "facts", "Print this machine's facts, as templates see them under facts.");
    factsCommand->add_flag("--json", factsJson, "As one JSON object");

    // The positional is optional and decides what runKinds does: without it the kinds are listed,
    // with it the fields of that one are shown.
    KindsOptions kinds;
    CLI::App* kindsCommand = app.add_subcommand(
        "kinds", "List the kinds installed here, or show the fields of one kind");
    kindsCommand->footer("Exit status: 0 shown, 1 no such kind, or it has no field table here.");
    kindsCommand->add_option("KIND", kinds.kind, "The kind whose fields to show")
        ->type_name("KIND");
    CLI::App* schemaCommand = app.add_subcommand(
        "schema", "Print a JSON Schema of the kinds' documents, for YAML editors");
    schemaCommand->footer("Exit status: 0 printed, 1 a field table cannot be read.");

    // One struct serves list, show and rm. They can share its fields, such as json for list and
    // show or project for show and rm, because require_subcommand(1) lets just one of the three be
    // parsed.
    StateOptions state;
    CLI::App* stateCommand = app.add_subcommand(
        "state", "Look at the projects applied on this machine, or start one over");
    stateCommand->require_subcommand(1);
    stateCommand->footer("Each command's --help lists its exit statuses.");
    CLI::App* listCommand =
        stateCommand->add_subcommand("list", "Projects with a state file, documents, saved");
    listCommand->footer("Exit status: 0 listed, 1 a state file cannot be read; with --host/--hosts "
                        "the highest of the hosts' (4 a host not reached), 130 interrupted.");
    listCommand->add_flag("--json", state.json, "As a JSON array");
    listCommand->add_flag("-q,--quiet", state.quiet, "Only the project ids");
    FleetOptions listFleet;
    addHostsOptions(listCommand, listFleet, "List");
    CLI::App* showCommand =
        stateCommand->add_subcommand("show", "A project's stored documents, as fmt prints them");
    showCommand->footer("Exit status: 0 shown, 1 the project has no state file or it cannot be "
                        "read, 2 usage.");
    showCommand->add_option("PROJECT", state.project, "Project id")->required();
    showCommand->add_flag("--json", state.json, "As a JSON array of hash and document");
    CLI::App* removeCommand = stateCommand->add_subcommand(
        "rm", "Remove a project's state file: its next job starts over and creates everything");
    removeCommand->footer(
        "Exit status: 0 removed, 1 no state file or it cannot be removed, 2 usage, 3 the "
        "project's job is open or running, or the daemon cannot tell, 4 the daemon cannot be "
        "reached.");
    removeCommand->add_option("PROJECT", state.project, "Project id")->required();

    AbortOptions abort;
    CLI::App* abortCommand = app.add_subcommand(
        "abort", "Abandon a project's open job without running it (nothing is applied)");
    abortCommand->footer("Exit status: 0 aborted, 1 no job is open, 3 a run goes on or another "
                         "project's job is open, 4 the daemon cannot be reached; with "
                         "--host/--hosts the highest of the hosts', 130 interrupted.");
    abortCommand->add_option("PROJECT", abort.project, "Project id of the open job")->required();
    // Bound to abort's own waitSeconds: here the wait is for a run that goes on, and not for
    // another job to let a begin through.
    abortCommand
        ->add_option("--wait", abort.waitSeconds,
                     "While a run goes on, wait for up to SECONDS (600 when given bare) instead "
                     "of failing")
        ->expected(0, 1)
        ->default_str("600")
        ->type_name("[=SECONDS]")
        ->check(CLI::Range(0, 365 * 24 * 3600).description(""));
    FleetOptions abortFleet;
    addHostsOptions(abortCommand, abortFleet, "Abort");

    StatusOptions status;
    CLI::App* statusCommand =
        app.add_subcommand("status", "Show what the daemon is doing, without waiting for it");
    statusCommand->footer("Exit status: 0 shown, 4 the daemon cannot be reached or does not "
                          "answer status requests; with --host/--hosts the highest of the hosts', "
                          "130 interrupted.");
    statusCommand->add_flag("--json", status.json, "As one JSON object");
    FleetOptions statusFleet;
    addHostsOptions(statusCommand, statusFleet, "Ask");

    // Although nothing is run, the hosts go into a FleetOptions, so that runInventoryList receives
    // them in the same form as the fleet commands.
    FleetOptions inventory;
    InventoryListOptions inventoryList;
    CLI::App* inventoryCommand = app.add_subcommand(
        "inventory", "Look at the hosts of --host or --hosts, as a fleet run takes them");
    inventoryCommand->require_subcommand(1);
    CLI::App* inventoryListCommand = inventoryCommand->add_subcommand(
        "list", "The hosts a run would reach, in order, with their settings and variables");
    inventoryListCommand->footer("Exit status: 0 listed, 2 usage or a bad inventory.");
    {
        // Declared here and not through addHostsOptions, since options such as --parallel or
        // --become would mean nothing for a list. The block keeps the name host local.
        CLI::Option* host = inventoryListCommand
                                ->add_option("--host", inventory.hosts,
                                             "A host (repeat, or "
                                             "separate with commas)")
                                ->type_name("HOST")
                                ->delimiter(',')
                                ->allow_extra_args(false);
        inventoryListCommand
            ->add_option("--hosts", inventory.hostsFile,
                         "The hosts FILE lists (one a line; an inventory when named *.yaml or "
                         "*.yml)")
            ->type_name("FILE")
            ->excludes(host);
        addSelectionOptions(inventoryListCommand, inventory);
        inventoryListCommand->add_flag("--json", inventoryList.json, "As a JSON array");
    }

    // Added before commandNames is called below, so that help is among the names triageCommandLine
    // gets.
    app.add_subcommand("help", "Show a command's help: morl help apply, morl help state rm");

    // Leaves out the program's name in argv[0]; the vector overload of parse expects the arguments
    // alone.
    std::vector<std::string> args(argv + 1, argv + argc);
    // Runs after the last add_subcommand, because its names are read from app, and before the
    // parser, which gets the arguments as this step returns them. A mistake found here ends the
    // client without a parse.
    CommandLine line = triageCommandLine(args, commandNames(&app));
    if (line.mistake) {
        say(*line.mistake);
        return 2;
    }
    std::reverse(line.args.begin(), line.args.end()); // the parser takes them last first
    // The three requests for help or version derive from ParseError, so they have to be caught
    // before it; otherwise --help would be reported as a mistake. For them app.exit prints the
    // text and returns 0.
    try {
        app.parse(line.args);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Messages go through say, and the status comes from usageStatus instead of the parser's
        // own exit codes, which do not match the statuses the commands document.
        say(e.what());
        say("try 'morl --help'");
        return usageStatus(argc, argv);
    }

    if (applyCommand->parsed()) {
        // Changes cannot be ruled out.
        failureStatus = ExitCodes{apply.detailedExitCodes}.verdict(false, true);
        // Comes before any of the three ways to run, so a contradictory command line reaches
        // neither a host nor the daemon.
        if (std::optional<std::string> misuse =
                projectMisuse(applyFleet, applyBundle, socketPath, apply.source, apply.project)) {
            say(*misuse);
            return ExitCodes{apply.detailedExitCodes}.input();
        }
        // The global option lives outside the command's struct, so it is copied in once the misuse
        // check is through. Each branch that needs the daemon does the same.
        apply.socketPath = socketPath;
        // At most one of the two is wanted, because --bundle excludes --host and --hosts in the
        // parser; with neither, the job goes to this machine's daemon.
        if (applyFleet.wanted())
            return runFleetApply(apply, applyFleet);
        if (applyBundle.wanted())
            return runBundleApply(apply, applyBundle);
        return runApply(apply);
    }
    if (planCommand->parsed()) {
        // 2 would tell the caller that something would change, so a failure of plan is 1, and so
        // is a misuse.
        failureStatus = 1;
        if (std::optional<std::string> misuse =
                projectMisuse(planFleet, planBundle, socketPath, plan.source, plan.project)) {
            say(*misuse);
            return 1;
        }
        if (planFleet.wanted())
            return runFleetPlan(plan, planFleet);
        if (planBundle.wanted())
            return runBundlePlan(plan, planBundle);
        // plan gets no socket path: it works from the project's state file. socketPath matters in
        // this branch only for the misuse check.
        return runPlan(plan);
    }
    if (checkCommand->parsed()) {
        // As with plan, 2 is taken, here for differences found, so failures and misuse both end
        // with 1.
        failureStatus = 1;
        if (std::optional<std::string> misuse =
                projectMisuse(checkFleet, checkBundle, socketPath, check.source, check.project)) {
            say(*misuse);
            return 1;
        }
        check.socketPath = socketPath;
        if (checkFleet.wanted())
            return runFleetCheck(check, checkFleet);
        if (checkBundle.wanted())
            return runBundleCheck(check, checkBundle);
        return runCheck(check);
    }
    if (destroyCommand->parsed()) {
        failureStatus = 1;
        // The empty braces stand for a bundle that was not asked for, since destroy has no
        // --bundle; the bundle rule then finds nothing. The list, status and abort branches do the
        // same.
        if (std::optional<std::string> misuse = fleetMisuse(destroyFleet, {}, socketPath)) {
            say(*misuse);
            return 2;
        }
        // The parser accepts these combinations, because no excludes ties the two options to
        // --host here, so they are refused by hand before a host is reached.
        if (destroyFleet.wanted() && (destroy.dryRun || !destroy.source.empty())) {
            say("--dry-run and --source do not go with --host or --hosts");
            return 2;
        }
        destroy.socketPath = socketPath;
        return destroyFleet.wanted() ? runFleetDestroy(destroy, destroyFleet) : runDestroy(destroy);
    }
    // From here on the status is set for groups of commands: 2 for inventory list and fmt, then 1
    // for facts, kinds, schema and the state commands, then 4 for status and abort. Moving a
    // branch past one of these assignments changes the status its failures end with.
    failureStatus = 2;
    if (inventoryListCommand->parsed())
        return runInventoryList(inventory, inventoryList);
    if (fmtCommand->parsed())
        return runFmt(fmt);
    failureStatus = 1;
    if (factsCommand->parsed())
        return runFacts(factsJson);
    if (kindsCommand->parsed())
        return runKinds(kinds);
    if (schemaCommand->parsed())
        return runSchema();
    // Asks the subcommand itself and not state: parsed() on list is enough, as it can only be
    // reached through its parent.
    if (listCommand->parsed()) {
        if (std::optional<std::string> misuse = fleetMisuse(listFleet, {}, socketPath)) {
            say(*misuse);
            return 2;
        }
        // --quiet is registered for list whether or not hosts are given, so the combination has to
        // be refused here.
        if (listFleet.wanted() && state.quiet) {
            say("--quiet does not go with --host or --hosts");
            return 2;
        }
        return listFleet.wanted() ? runFleetStateList(state, listFleet) : runStateList(state);
    }
    if (showCommand->parsed())
        return runStateShow(state);
    if (removeCommand->parsed()) {
        // rm is the only state command that is handed the socket: it has to learn from the daemon
        // whether the project's job is open or running. list and show go without it.
        state.socketPath = socketPath;
        return runStateRemove(state);
    }
    failureStatus = 4; // the daemon's answer was not had
    // Checks the misuse before the socket is set; the 2 returned for it is independent of the 4
    // that stands for a missing answer.
    if (statusCommand->parsed()) {
        if (std::optional<std::string> misuse = fleetMisuse(statusFleet, {}, socketPath)) {
            say(*misuse);
            return 2;
        }
        status.socketPath = socketPath;
        return statusFleet.wanted() ? runFleetStatus(status, statusFleet) : runStatus(status);
    }
    // Reached without a test of parsed(), because each branch above returns. The branch of a new
    // command must therefore stand before this point, or the command would end up running abort.
    if (std::optional<std::string> misuse = fleetMisuse(abortFleet, {}, socketPath)) {
        say(*misuse);
        return 2;
    }
    abort.socketPath = socketPath;
    return abortFleet.wanted() ? runFleetAbort(abort, abortFleet) : runAbort(abort);
}

} // namespace

int main(int argc, char** argv) {
    // Passed on by reference, so it follows how far runCommandLine has come: 2 at first, then the
    // status of a usage error, then that of the chosen command. An exception that escapes is
    // reported with the status reached by then.
    int failureStatus = 2;
    return runReportingFailures([&] { return runCommandLine(argc, argv, failureStatus); },
                                failureStatus);
}
