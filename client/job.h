#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/project/project.h"
#include "connection.h"
#include "model/replies.h"
#include "summary.h"

namespace morl::client {

inline constexpr std::string_view defaultSocket = "/var/run/morl.sock";

// Hears what one job brings, so that each command shows it in its own way.
class JobListener {
public:
    virtual ~JobListener() = default;
    // The begin was accepted. No other job can change the project's state file until this job
    // ends, so this is the moment to read it as the run will.
    virtual void opened() {}
    // Another job holds the daemon and the client waits for it (said once per job).
    virtual void waiting(const std::string& holder, int seconds);
    // The end document was sent: the run is the daemon's from here on.
    virtual void running() {}
    // One line of the reply to the end document, as soon as it has arrived.
    virtual void line(std::string_view line) = 0;
    // A message for standard error.
    virtual void notice(const std::string& text);
};

struct JobOptions {
    std::string socketPath = std::string(defaultSocket);
    int waitSeconds = 0; // how long to retry a begin refused for another job; 0: not at all
};

enum class JobEnd {
    verdict,     // the reply ended with its verdict
    refused,     // another job holds the daemon
    unreachable, // the daemon could not be reached, or went away before the job was open
    noVerdict,   // the job was open, and then the reply or the daemon was lost
    lost,        // the daemon no longer held the job (closed by someone else)
    interrupted, // a signal ended the job before its end was sent, or while its run went on
};

struct JobResult {
    JobEnd end = JobEnd::unreachable;
    std::optional<Verdict> verdict;
    std::string holder; // refused: the project whose job holds the daemon
    std::string detail; // what went wrong, for every end but verdict
    int signal = 0;     // interrupted: the signal
};

// Runs one job on conn: the begin (retried while another job holds the daemon, as long as the
// options allow), one data chunk per file that holds documents, and the end, whose reply is
// handed to the listener line by line. Once the begin was accepted and before the end is
// sent, an interrupt or a failure to send the rest abandons the job with an abort document,
// so that nothing of it is applied and the daemon is free again.
JobResult runJob(Connection& conn, const Project& project, JobListener& listener,
                 const JobOptions& options);

// The control documents, in the normalised form (which quotes any id safely).
std::string beginDocument(const std::string& projectID, const std::string& pwd);
std::string endDocument(const std::string& projectID);
std::string abortDocument(const std::string& projectID);

// Sends an abort document for projectID on a connection of its own.
Result<Connection::Reply> postAbort(const std::string& socketPath, const std::string& projectID);

// text quoted for the shell, when it needs quoting.
std::string quoteForShell(std::string_view text);

// The command an administrator runs to clear a job of projectID, quoted for the shell.
std::string abortCommand(const std::string& socketPath, const std::string& projectID);

} // namespace morl::client
