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
    // Runs once the daemon has accepted the job, before any data is sent (a fleet's remote
    // side puts the unpacked project in place here). An error abandons the job.
    std::function<Result<void>()> whenOpened;
};
int runApply(const ApplyOptions& options);
// With --json, the last event of an apply that ends without a verdict of the daemon.
void writeApplyEndEvent(const ApplyOptions& options, const std::string& message);

struct PlanOptions {
    ProjectArgs project;
    bool json = false;
};
int runPlan(const PlanOptions& options);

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

struct AbortOptions {
    std::string project;
    std::string socketPath = std::string(defaultSocket);
    int waitSeconds = 0; // how long to wait for a run to end; 0: not at all
};
int runAbort(const AbortOptions& options);

} // namespace morl::client
