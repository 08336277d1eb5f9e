#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "documents/document.h"
#include "model/delete_outcome.h"
#include "model/replies.h"
#include "planner.h"

namespace morl::client {

// The reply's lines are recognised by the model's tables (model/replies.h, model/run_lines.h,
// model/delete_outcome.h).

// Whether a failure verdict's message is about saving the state file at statePath: the
// daemon names the temporary file it writes and renames ("<path>.tmp").
bool isSaveFailure(std::string_view message, std::string_view statePath);

// How many entities a job created, updated, deleted, found unchanged, repaired after drift,
// skipped and failed. A delete counts by the line its kind printed: deleted (removed, or its
// kind says nothing of it), kept, or already gone. Unconfirmed: planned changes of a run that
// stopped at a failure which no line of the reply names (a daemon that does not say which
// action failed), so that they may or may not have run.
struct Counts {
    std::size_t created = 0;
    std::size_t updated = 0;
    std::size_t deleted = 0;
    std::size_t kept = 0;
    std::size_t alreadyGone = 0;
    std::size_t unchanged = 0;
    std::size_t repaired = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
    std::size_t unconfirmed = 0;

    friend bool operator==(const Counts&, const Counts&) = default;
};

// "2 created, 1 updated, 3 deleted, ..." in the order of the fields; kept, already gone and
// unconfirmed only when there are any.
std::string summaryText(const Counts& counts);

// What became of one action of a run.
enum class EntityEventType {
    created,
    updated,   // a changed document, or one that declares blocks, updated
    deleted,   // a stored document that is gone: whatever its kind said (outcome)
    unchanged, // its compare found nothing to do
    repaired,  // its compare found drift, and its update repaired it
    triggered, // a triggered update ran
    skipped,   // blocked by an earlier failure
    failed,
};

struct EntityEvent {
    EntityEventType type;
    std::string kind;
    std::string id;
    // The time from the last moment the client could place before the action to the moment
    // its end was placed; shared when other actions ended within that time too, since no line
    // tells their ends apart.
    double seconds = 0;
    bool shared = false;
    // deleted: what the kind said became of the entity; none when it said nothing.
    std::optional<DeleteOutcome> outcome = std::nullopt;
    std::string detail = {}; // deleted: the outcome's detail or the reason it was kept
    // failed: the action that failed, and whether its failure ended the run.
    Action action = Action::create;
    bool fatal = false;
};

// "created", "updated", ... as the JSON events name them.
const char* eventName(EntityEventType type);
// How a failed action is named: "create", "update", "delete" or "triggered update".
const char* actionWord(Action action);

// The entity whose action failed: the one that ended the run, else the last that failed.
struct FailedEntity {
    std::string kind;
    std::string id;
    Action action = Action::create;
    bool fatal = false;
};

// "the create of c (file)".
std::string failedText(const FailedEntity& failed);

// What the tracker concludes once the verdict is known.
struct RunSummary {
    Counts counts;
    bool changed = false; // something was (or may have been) created, updated or deleted
    bool stopped = false; // a failure ended the run before its end
    std::optional<FailedEntity> failed;
    bool saveFailed = false; // every action ran, and then the state could not be saved
    // The entities one of which failed, in run order, when no line says which (they may or
    // may not have run).
    std::vector<std::string> unconfirmed;
};

// Follows the reply to an end document against the plan of what the job sent, places each
// action's end as the lines allow, and counts the outcome per entity. Only daemon lines that
// fit the run's order are taken as such: a line naming an id the job did not send, or one that
// the run cannot have written at that point, is script output. Without a plan (the state file
// could not be read) only the lines that name an entity count.
class RunTracker {
public:
    using Clock = std::chrono::steady_clock;

    // plan is null when the state file could not be read; docs and plan must outlive the
    // tracker. started: when the run began (the end was sent).
    RunTracker(const std::vector<const Document*>& docs, const Plan* plan,
               Clock::time_point started = Clock::now());

    // Feeds one reply line that arrived at now; returns the actions whose end it placed.
    std::vector<EntityEvent> observe(std::string_view line, Clock::time_point now = Clock::now());

    // Whether the last line observed was the daemon's, about the run.
    bool lastWasDaemonLine() const { return lastDaemonLine_; }

    // The outcome, given the verdict: the actions still to place go to events. saveFailed: the
    // verdict's reason is the failed save of the state file, which the run reaches only once
    // all its actions have run.
    RunSummary finish(bool ok, bool saveFailed, std::vector<EntityEvent>& events,
                      Clock::time_point now = Clock::now());

private:
    struct Step {
        Action action; // remove, create, update, or compare (its update follows a drift line)
        const Document* doc;
        std::size_t entity;
    };
    // What became of an entity, for the counts.
    struct Entity {
        const Document* doc = nullptr;
        bool removal = false;
        bool created = false, updated = false, unchanged = false, repaired = false,
             triggered = false, skipped = false, failed = false, unconfirmed = false,
             deleted = false;
        std::optional<DeleteOutcome> outcome;
    };
    // An action under way whose end a later line places.
    struct Open {
        std::size_t entity;
        EntityEventType type;
        Clock::time_point since;
        bool shared = false;
    };

    bool silent(std::size_t step) const;
    template <class Match> std::optional<std::size_t> findStep(Match match) const;
    std::optional<std::size_t> entityOf(std::string_view id) const;
    EntityEvent eventFor(std::size_t entity, EntityEventType type) const;
    void record(std::size_t entity, const EntityEvent& event);
    void emit(std::size_t entity, EntityEvent event, Clock::time_point since, bool shared);
    void closeOpen();
    void completeUpTo(std::size_t step);
    void completeStep(std::size_t step);
    bool takeLine(std::string_view line, Clock::time_point now);

    const std::vector<const Document*>& docs_;
    const Plan* plan_;
    std::vector<Entity> entities_; // the new documents by position, then the stored ones deleted
    std::unordered_map<std::string_view, std::size_t> index_; // new documents by id
    std::vector<Step> steps_;
    std::size_t next_ = 0; // the first step whose end is not placed
    std::optional<Open> open_;
    bool triggerPhase_ = false;
    bool stopped_ = false;         // a line said that a failure ended the run
    bool blockingFailure_ = false; // a failure of a document that declares blocks
    std::optional<FailedEntity> failed_;
    std::vector<std::string> blocks_; // prefixes collected from blocking failures
    std::string lastSkipped_;         // the blocked line comes first, then the skipping line
    bool lastDaemonLine_ = false;

    // The events of the line being observed, and when they began.
    std::vector<std::pair<EntityEvent, Clock::time_point>> placing_;
    Clock::time_point lastPlaced_;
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
