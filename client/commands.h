#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/project/project.h"
#include "job.h"

namespace morl::client {

// Each command returns the process's exit status.

struct ApplyOptions {
    ProjectArgs project;
    std::string socketPath = std::string(defaultSocket);
    int waitSeconds = 0;
    bool json = false;
    bool quiet = false;
    bool detailedExitCodes = false;
    // Take over a project that was last applied from another source.
    bool adopt = false;
    // Where the project comes from; empty: its directory (a fleet run's remote side is told).
    std::string source;
    bool bundled = false; // the project came in a bundle (see jobSource)
    // Runs once the daemon has accepted the job, before any data is sent (a fleet's remote
    // side puts the unpacked project in place here). An error abandons the job.
    std::function<Result<void>()> whenOpened;
};
int runApply(const ApplyOptions& options);
// With --json, the last events of an apply that ends without a verdict of the daemon: the
// verdict event, of verdict's class (see events.h), and the summary.
enum class VerdictClass;
void writeApplyEndEvent(const ApplyOptions& options, const std::string& message,
                        VerdictClass verdict);

struct PlanOptions {
    ProjectArgs project;
    bool json = false;
    bool adopt = false;
    std::string source; // as for apply
    bool bundled = false;
};
int runPlan(const PlanOptions& options);

// morl check: the documents compared with the machine by its daemon, nothing changed.
struct CheckOptions {
    ProjectArgs project;
    std::string socketPath = std::string(defaultSocket);
    int waitSeconds = 0;
    bool json = false;
    bool quiet = false;  // the summary line alone
    bool noDiff = false; // the kinds say "content differs" and show no content
    bool adopt = false;
    std::string source; // as for apply
    bool bundled = false;
};
int runCheck(const CheckOptions& options);

struct FmtOptions {
    std::vector<std::string> files; // none: standard input
    bool hash = false;
    std::vector<std::string> varsFiles;
    std::vector<std::string> vars;
    std::vector<std::string> secretFiles;
    std::string pwd;      // where vars.yaml and templates are read; empty: the files' directory
    bool literal = false; // print the documents as written, rendering nothing
    bool allowUnknownKinds = false; // documents of kinds not installed here are no error
};
int runFmt(const FmtOptions& options);

// morl kinds [KIND]: the kinds installed here, or one kind's fields.
struct KindsOptions {
    std::string kind; // empty: every kind
};
int runKinds(const KindsOptions& options);

// morl schema: a JSON Schema of the documents of the kinds with field tables here.
class KindCatalogue;
Result<std::string> documentSchema(KindCatalogue& kinds);
int runSchema();

struct StateOptions {
    std::string project;                                 // for show and rm
    std::string socketPath = std::string(defaultSocket); // rm asks the daemon about the job
    bool json = false;
    bool quiet = false; // list: the project ids alone
};
int runStateList(const StateOptions& options);
int runStateShow(const StateOptions& options);
int runStateRemove(const StateOptions& options);

// What to say about a project's state file that cannot be read (loadState's error): which
// file, where in it and why, and the way out. One message a line.
std::vector<std::string> unreadableState(const std::string& projectID, const Error& error);
// Whether loadState's error is about the file's content rather than reading it.
bool isDecodingError(const Error& error);
// A project id given on the command line: refused when it cannot name a state file.
Result<void> checkProjectArgument(const std::string& projectID);

// morl destroy: retires a project. Its deletes are shown as plan shows them and, once
// confirmed, run as a job with no documents; when all succeeded its state is forgotten.
struct DestroyOptions {
    std::string dir;                    // the project's directory, when given
    std::optional<std::string> project; // --project
    std::string socketPath = std::string(defaultSocket);
    int waitSeconds = 0;
    bool yes = false;               // no confirmation asked
    bool json = false;              // the run's events as apply --json prints them
    bool adopt = false;             // destroy a project last applied from another directory
    bool dryRun = false;            // show the deletes and stop
    bool detailedExitCodes = false; // the remote side of a fleet run
    std::string source;             // as for apply
};
int runDestroy(const DestroyOptions& options);

struct AbortOptions {
    std::string project;
    std::string socketPath = std::string(defaultSocket);
    int waitSeconds = 0; // how long to wait for a run to end; 0: not at all
};
int runAbort(const AbortOptions& options);

} // namespace morl::client
