#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "documents/document.h"
#include "model/replies.h"
#include "planner.h"

namespace morl::client {

// The reply's lines are recognised by the model's table (model/replies.h).

// Whether a failure verdict's message is about saving the state file at statePath: the
// daemon names the temporary file it writes and renames ("<path>.tmp").
bool isSaveFailure(std::string_view message, std::string_view statePath);

// How many entities a job created, updated, deleted, found unchanged, repaired after drift,
// skipped and failed. Unconfirmed: planned changes of a run that stopped at a fatal failure
// which the reply cannot tell apart from the failing action (they may or may not have run).
struct Counts {
    std::size_t created = 0;
    std::size_t updated = 0;
    std::size_t deleted = 0;
    std::size_t unchanged = 0;
    std::size_t repaired = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
    std::size_t unconfirmed = 0;

    friend bool operator==(const Counts&, const Counts&) = default;
};

// "2 created, 1 updated, ..." in the order of the fields.
std::string summaryText(const Counts& counts);

// What the tracker concludes once the verdict is known.
struct RunSummary {
    Counts counts;
    bool changed = false;    // something was (or may have been) created, updated or deleted
    bool stopped = false;    // the run stopped at a fatal failure and saved nothing
    std::string failedID;    // the entity of that fatal failure, when the reply tells it
    bool saveFailed = false; // every action ran, and then the state could not be saved
    // Without a failedID, the entities whose actions may have failed, in run order: the reply
    // shows nothing of them but their scripts' output.
    std::vector<std::string> failedCandidates;
};

// Follows the reply to an end document against what the job sent and, when the state file was
// readable, against the plan, and counts the outcome per entity. Only daemon lines that fit
// the job are taken as such: a line naming an id the job did not send, or a compare outcome
// for a document the plan does not compare, is script output.
class RunTracker {
public:
    // plan is null when the state file could not be read; both must outlive the tracker.
    RunTracker(const std::vector<const Document*>& docs, const Plan* plan);

    // Feeds one reply line; returns what it recognised (text when it is not a daemon line for
    // one of the job's documents).
    RecognisedLine observe(std::string_view line);

    // The outcome, given the verdict and whether the run saved the state file (nullopt when
    // that cannot be seen). saveFailed: the verdict's reason is the failed save of the state
    // file, which the run reaches only once all its actions have run.
    RunSummary finish(bool ok, std::optional<bool> stateSaved, bool saveFailed = false) const;

private:
    struct Seen {
        bool unchanged = false;
        bool drift = false;
        bool blocked = false;
        bool skipped = false;
        bool failed = false;
        bool triggered = false;
    };
    enum class Mark { start, done, drift, triggered };
    enum class Category { unknown, created, updated, unchanged, repaired, skipped, failed };

    std::optional<std::size_t> indexOf(std::string_view id) const;
    Category categoryOf(std::size_t i) const;
    void countApplyPhase(Counts& c, std::size_t upTo,
                         std::optional<std::size_t> failedAt = std::nullopt) const;
    std::vector<std::string> candidatesAfterMark(std::size_t& firstUnreached) const;

    const std::vector<const Document*>& docs_;
    const Plan* plan_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<Seen> seen_;
    bool anyBlockingFailure_ = false;
    bool stoppedByFailure_ = false; // the daemon said that a failure ended the run
    Mark mark_ = Mark::start;
    std::size_t markIndex_ = 0;
};

// Exit statuses. The usual ones: 0 success, 1 failure, 2 usage or refused input, 3 another job
// holds the daemon, 4 daemon unreachable or no verdict. With detailed exit codes, as CI systems
// expect of configuration runs: 0 success without change, 2 success with changes, 4 failure
// without change, 6 failure after changes; 1 usage or input, 3 refused, 5 unreachable.
// An interrupt gives 128 and the signal number either way.
struct ExitCodes {
    bool detailed = false;

    int verdict(bool ok, bool changed) const {
        if (!detailed)
            return ok ? 0 : 1;
        return (ok ? 0 : 4) + (changed ? 2 : 0);
    }
    int input() const { return detailed ? 1 : 2; }
    int refused() const { return 3; }
    int unreachable() const { return detailed ? 5 : 4; }
    static int interrupted(int signal) { return 128 + signal; }
};

} // namespace morl::client
