#include "reconcile.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "documents/document.h"
#include "model/check.h"
#include "model/replies.h"
#include "model/run_lines.h"
#include "script.h"
#include "tempdoc.h"

namespace morl {

namespace {

class TempStaged : public StagedDocument {
public:
    explicit TempStaged(TempDoc doc) : doc_(std::move(doc)) {}
    std::string_view path() const override { return doc_.path(); }

private:
    TempDoc doc_;
};

} // namespace

Result<StoredDocuments> ScriptExecutor::loadState() {
    return loadStoredDocuments(inputs_.paths, std::string(inputs_.projectID));
}

Result<void> ScriptExecutor::saveState(const std::vector<std::string_view>& forms) {
    std::string project(inputs_.projectID);
    Result<void> saved = saveForms(inputs_.paths, project, forms);
    // The source goes with the state it belongs to; failing to keep it fails nothing else.
    if (saved && !inputs_.source.empty()) {
        if (Result<void> kept = saveSource(inputs_.paths, project, inputs_.source); !kept)
            logLine("source save error: " + kept.error().text);
    }
    return saved;
}

Staged ScriptExecutor::stage(std::initializer_list<std::string_view> pieces) {
    Result<TempDoc> doc = TempDoc::create(inputs_.tempDir, pieces);
    if (!doc)
        return doc.error();
    return std::unique_ptr<StagedDocument>(new TempStaged(std::move(doc).value()));
}

Result<void> ScriptExecutor::runAction(std::string_view action, const Document& doc,
                                       std::string_view newPath, std::string_view oldPath,
                                       std::uint64_t triggeredAfter, Reply& res) {
    ScriptContext context{inputs_.paths.entitiesDir, inputs_.projectDir, inputs_.jobStarted,
                          triggeredAfter, inputs_.noDiff};
    return runScript(context, action, doc.ID, doc.Kind, newPath, oldPath, res);
}

namespace {

// Passes a script's output on to the reply and keeps its last lines, each cut to a bounded
// length, so that the log can tell why an action failed. Memory stays bounded whatever the
// script prints; a ring of strings is reused from line to line.
class OutputTail final : public Reply {
public:
    static constexpr std::size_t keptLines = 20;
    static constexpr std::size_t keptBytes = 1000;

    explicit OutputTail(Reply& res) : res_(res) {}

    void setStatus(int code) override { res_.setStatus(code); }
    void setHeader(std::string_view name, std::string_view value) override {
        res_.setHeader(name, value);
    }
    void write(std::string_view bytes) override {
        res_.write(bytes);
        keep(bytes);
    }
    void flush() override { res_.flush(); }
    bool canFlush() const override { return res_.canFlush(); }
    bool clientClosed() const override { return res_.clientClosed(); }

    // Starts over for the next action.
    void clear() {
        lines_ = 0;
        open_ = false;
    }

    // Logs the kept lines, oldest first, under a line that says whose they are.
    void log(std::string_view action, std::string_view id) const {
        std::size_t count = std::min(lines_, keptLines);
        if (count == 0)
            return;
        logLine({"Last ", std::to_string(count), count == 1 ? " line" : " lines",
                 " of the output of ", action, " of ", id, ":"});
        for (std::size_t i = 0; i < count; ++i) {
            const Slot& slot = ring_[(lines_ - count + i) % keptLines];
            logLine({"> ", slot.text, slot.cut ? " [...]" : ""});
        }
    }

private:
    struct Slot {
        std::string text;
        bool cut = false;
    };

    void keep(std::string_view bytes) {
        while (!bytes.empty()) {
            std::size_t lf = bytes.find('\n');
            Slot& slot = ring_[lines_ % keptLines];
            if (!open_) {
                slot.text.clear();
                slot.cut = false;
                open_ = true;
            }
            std::string_view piece = bytes.substr(0, lf);
            std::size_t room = keptBytes - std::min(keptBytes, slot.text.size());
            slot.text.append(piece.substr(0, room));
            slot.cut = slot.cut || piece.size() > room;
            if (lf == std::string_view::npos)
                return;
            open_ = false;
            ++lines_;
            bytes.remove_prefix(lf + 1);
        }
    }

    Reply& res_;
    std::array<Slot, keptLines> ring_;
    std::size_t lines_ = 0; // lines completed; the next one goes to ring_[lines_ % keptLines]
    bool open_ = false;     // that slot holds the start of an unfinished line
};

// One reconciliation run: its document lists, plan, prefix lists and document writer.
// Everything here lives exactly as long as the run, so nothing carries over to the next one.
//
// Every document is serialised once, when it is read: its normalised form is kept beside it
// (and its inline values dropped, since the form holds them), and each temporary document
// and the save write that form. A new document that is unchanged shares the stored
// document's form, which is itself a place in the state file as read. So a run holds the
// job's data, the state file and the forms of what changed, and nothing twice.
class Run {
public:
    Run(RunExecutor& executor, Reply& res, JobStatus* status)
        : executor_(executor), res_(res), status_(status), output_(res) {}

    Result<void> execute(std::string_view newData);
    Result<std::size_t> executeCheck(std::string_view newData);

private:
    Result<void> prepare(std::string_view newData);
    Result<void> decode(std::string_view newData);
    Result<void> deletePhase();
    Result<void> applyPhase();
    Result<void> applyOne(const PlanStep& step, bool plannedUpdate);
    Result<void> triggerPhase();
    void saveAfterFailure();

    Staged stage(std::string_view form);
    bool blocked(const Document& doc);
    Result<void> runAction(std::string_view action, const Document& doc, const Staged& newDoc,
                           const Staged* oldDoc = nullptr, std::uint64_t triggeredAfter = 0);
    std::size_t collectTriggers(const Document& doc, bool stored, std::size_t index);
    void collectedBy(std::size_t from);
    std::uint64_t triggeredAfter(const Document& doc) const;
    void undoPendingTriggerCauses();
    Result<void> failed(const Document& doc, Action action, Error error, bool afterCompare);
    Result<void> fatal(const Document& doc, Action action, Error error);
    void tell(const std::string& line);

    RunExecutor& executor_;
    Reply& res_;
    JobStatus* status_;
    // The reply every script writes to, keeping the last lines of the action's output.
    OutputTail output_;
    std::string_view lastAction_;
    StoredDocuments currentState_;
    // The new documents, each beside its normalised form: a form of its own, or the form of
    // the stored document it equals.
    std::vector<Document> newState_;
    std::vector<const Document*> incoming_;
    std::vector<std::string_view> newForms_;
    std::deque<std::string> ownForms_;
    // First stored document per id: the old document that a new one is matched with.
    std::unordered_map<std::string_view, std::size_t> oldByID_;
    Plan plan_;
    PrefixLists lists_;
    // Who collected each entry of lists_.triggers (a stored document deleted, or a new one)
    // and when that action ended. A triggered update is told when the last change that
    // caused it was made; when a run fails, the documents that caused the updates it did not
    // complete go back to their stored forms, so that the next run changes them, and
    // triggers the updates, again.
    struct Collected {
        bool stored;
        std::size_t index;
        std::uint64_t endedAt = 0;
    };
    std::vector<Collected> collected_;
    // The triggered updates completed so far, in the trigger phase's order.
    std::size_t triggersDone_ = 0;
    // What the machine holds of the run so far, for the state a fatal failure saves: the
    // stored documents deleted (by their place), the new documents whose create, update or
    // compare completed (by theirs), and whether any action changed the machine at all.
    std::vector<char> deleted_;
    std::vector<char> completed_;
    bool changedMachine_ = false;
    // The run's one document writer keeps its place in the stream for the whole run: every
    // document it writes after the first begins with "---".
    bool wroteDocument_ = false;
    // The last blocking failure of the run; a completed run returns it even when later
    // documents succeed, so a failed entity is never reported as a successful provisioning.
    Result<void> lastBlockingFailure_;
};

void Run::tell(const std::string& line) {
    logLine(line);
    res_.write(line); // no flush: the next script output line or the verdict sends it
}

// Loads the state, decodes the new documents and plans the run.
Result<void> Run::prepare(std::string_view newData) {
    // Only the size: documents carry secrets, and the log is read by more people than root.
    logLine("Processing following data chunk: " + std::to_string(newData.size()) +
            " bytes (contents are not logged)");

    Result<StoredDocuments> loaded = executor_.loadState();
    if (!loaded) {
        logLine("state load error: " + loaded.error().text);
        return loaded.error();
    }
    currentState_ = std::move(loaded).value();
    for (std::size_t i = 0; i < currentState_.docs.size(); ++i)
        oldByID_.try_emplace(currentState_.docs[i].ID, i);

    if (auto r = decode(newData); !r)
        return r;
    incoming_.reserve(newState_.size());
    for (const Document& doc : newState_)
        incoming_.push_back(&doc);
    plan_ = makePlan(currentState_.docs, incoming_);
    deleted_.assign(currentState_.docs.size(), 0);
    completed_.assign(newState_.size(), 0);
    return {};
}

Result<void> Run::execute(std::string_view newData) {
    logLine("Reconciliation loop started");
    if (auto r = prepare(newData); !r)
        return r;

    Result<void> fatalFailure = deletePhase();
    if (fatalFailure)
        fatalFailure = applyPhase();
    if (fatalFailure)
        fatalFailure = triggerPhase();
    if (!fatalFailure) {
        saveAfterFailure();
        return fatalFailure;
    }

    lists_ = {};
    plan_ = {};
    // The stored documents are done with. Unless new documents share their forms, their
    // memory goes back to the system before the save, instead of staying with the allocator.
    oldByID_.clear();
    if (ownForms_.size() == newForms_.size()) {
        currentState_ = StoredDocuments();
        ::malloc_trim(0);
    }
    Result<void> saved = executor_.saveState(newForms_);
    if (!saved)
        logLine("state save error: " + saved.error().text);
    logLine("Reconciliation loop ended");
    // A state that could not be saved fails a run that would otherwise succeed: the next run
    // would work from the stale state and repeat its actions. An earlier failure is kept.
    return lastBlockingFailure_ ? std::move(saved) : lastBlockingFailure_;
}

// A run that a failure ended early saves what the machine now holds, so that a later run
// deletes what this one created: the stored documents it did not get to delete, in stored
// order, then per new document its new form when its action completed, else its stored
// form, or nothing when it had none. A run that changed nothing leaves the state as it was.
void Run::saveAfterFailure() {
    if (!changedMachine_)
        return;
    undoPendingTriggerCauses();
    std::vector<std::string_view> forms;
    for (const PlanStep& step : plan_.steps)
        if (step.action == Action::remove && !deleted_[step.stored])
            forms.push_back(currentState_.form(step.stored));
    for (std::size_t n = 0; n < newState_.size(); ++n) {
        if (completed_[n]) {
            forms.push_back(newForms_[n]);
        } else if (auto old = oldByID_.find(newState_[n].ID); old != oldByID_.end()) {
            forms.push_back(currentState_.form(old->second));
        }
    }
    if (Result<void> saved = executor_.saveState(forms); !saved)
        logLine("state save error: " + saved.error().text);
}

Result<void> Run::decode(std::string_view newData) {
    return readHashedDocuments(newData, [&](Document& doc, std::string& form) {
        doc.Raw.reset();
        logLine("Processed " + doc.ID);
        auto old = oldByID_.find(doc.ID);
        if (old != oldByID_.end() && currentState_.docs[old->second].Hash == doc.Hash &&
            currentState_.form(old->second) == form) {
            newForms_.push_back(currentState_.form(old->second));
        } else {
            ownForms_.push_back(std::move(form));
            newForms_.push_back(ownForms_.back());
        }
        newState_.push_back(std::move(doc));
    });
}

Staged Run::stage(std::string_view form) {
    std::string_view separator = wroteDocument_ ? "---\n" : "";
    wroteDocument_ = true;
    return executor_.stage({separator, form});
}

Result<void> Run::runAction(std::string_view action, const Document& doc, const Staged& newDoc,
                            const Staged* oldDoc, std::uint64_t triggeredAfter) {
    output_.clear();
    lastAction_ = action;
    if (!newDoc)
        return newDoc.error();
    if (oldDoc && !*oldDoc)
        return oldDoc->error();
    if (status_)
        status_->actionStarted(action, doc.ID, doc.Kind);
    Result<void> result = executor_.runAction(action, doc, newDoc.value()->path(),
                                              oldDoc ? oldDoc->value()->path() : std::string_view(),
                                              triggeredAfter, output_);
    if (status_)
        status_->actionEnded();
    changedMachine_ = changedMachine_ || (result && action != "compare");
    return result;
}

// Collects doc's trigger prefixes for the action about to start; collectedBy(the returned
// place) then marks when that action ended.
std::size_t Run::collectTriggers(const Document& doc, bool stored, std::size_t index) {
    std::size_t from = lists_.triggers.size();
    appendTriggers(lists_, doc.Annotations.Triggers);
    collected_.resize(lists_.triggers.size(), Collected{stored, index});
    return from;
}

void Run::collectedBy(std::size_t from) {
    std::uint64_t now = monotonicMicroseconds();
    for (std::size_t i = from; i < collected_.size(); ++i)
        collected_[i].endedAt = now;
}

std::uint64_t Run::triggeredAfter(const Document& doc) const {
    std::uint64_t latest = 0;
    for (std::size_t i = 0; i < lists_.triggers.size(); ++i)
        if (beginsWith(doc.ID, lists_.triggers[i]))
            latest = std::max(latest, collected_[i].endedAt);
    return latest;
}

// The triggered updates that a failed run never completed: the documents whose changes caused
// them go back to their stored forms, so that the next run makes those changes, and the
// updates they trigger, again, instead of finding them done and never running the updates.
void Run::undoPendingTriggerCauses() {
    std::vector<TriggeredUpdate> updates = triggeredUpdates(incoming_, lists_.triggers);
    for (std::size_t i = triggersDone_; i < updates.size(); ++i) {
        const Collected& cause = collected_[updates[i].prefix];
        (cause.stored ? deleted_ : completed_)[cause.index] = 0;
    }
}

Result<void> Run::deletePhase() {
    for (const PlanStep* step : deleteOrder(plan_)) {
        // The stored document stands in the place of the new one; there is no previous one.
        Staged oldDoc = stage(currentState_.form(step->stored));
        std::size_t from = collectTriggers(*step->doc, true, step->stored);
        Result<void> r = runAction("delete", *step->doc, oldDoc);
        collectedBy(from);
        if (!r)
            return fatal(*step->doc, Action::remove, r.error()); // oldDoc is removed on the way
        deleted_[step->stored] = 1;
    }
    return {};
}

Result<void> Run::applyPhase() {
    const std::vector<PlanStep>& steps = plan_.steps;
    std::size_t s = plan_.counts.remove;
    while (s < steps.size() && steps[s].action != Action::trigger) {
        // The update the plan sets after a compare is run by that compare's document.
        bool plannedUpdate = s + 1 < steps.size() && steps[s + 1].afterCompare;
        if (auto fatal = applyOne(steps[s], plannedUpdate); !fatal)
            return fatal;
        s += plannedUpdate ? 2 : 1;
    }
    return {};
}

bool Run::blocked(const Document& doc) {
    if (!isBlocked(doc.ID, lists_.blocks))
        return false;
    tell(runLine(LineKind::blocked, doc.ID));
    return true;
}

// Handles the apply step of one new document; fails only for a fatal failure. Its temporary
// documents are removed when this returns, on every path.
Result<void> Run::applyOne(const PlanStep& step, bool plannedUpdate) {
    const Document& doc = *step.doc;
    Staged newDoc = stage(newForms_[step.index]);
    if (blocked(doc)) {
        tell(runLine(LineKind::skipped, doc.ID));
        return {};
    }
    char& completed = completed_[step.index];

    if (step.action == Action::create) {
        std::size_t from = collectTriggers(doc, false, step.index);
        Result<void> r = runAction("create", doc, newDoc);
        collectedBy(from);
        completed = r.ok();
        return r ? r : failed(doc, Action::create, r.error(), false);
    }

    if (step.action == Action::update) {
        Staged oldDoc = stage(currentState_.form(step.stored));
        std::size_t from = collectTriggers(doc, false, step.index);
        Result<void> r = runAction("update", doc, newDoc, &oldDoc);
        collectedBy(from);
        completed = r.ok();
        return r ? r : failed(doc, Action::update, r.error(), false);
    }

    Result<void> compared = runAction("compare", doc, newDoc);
    if (!compared || plannedUpdate) {
        tell(runLine(LineKind::drift, doc.ID));
        std::size_t from = collectTriggers(doc, false, step.index);
        Result<void> r = runAction("update", doc, newDoc);
        collectedBy(from);
        completed = r.ok();
        return r ? r : failed(doc, Action::update, r.error(), true);
    }
    completed = 1;
    tell(runLine(LineKind::unchanged, doc.ID));
    return {};
}

// A failed create or update: blocking when the document declares blocks (the run goes on,
// keeping the failure), fatal otherwise (returned, ending the run).
Result<void> Run::failed(const Document& doc, Action action, Error error, bool afterCompare) {
    if (!declaresBlocks(doc))
        return fatal(doc, action, std::move(error));
    std::string line = runLine(LineKind::failed, doc.ID);
    if (afterCompare)
        logLine({"Update of unit ", doc.ID, patternOf(LineKind::failed).after, "\n"});
    else
        logLine(line);
    res_.write(line);
    output_.log(lastAction_, doc.ID);
    appendBlocks(lists_, doc.Annotations.Blocks);
    lastBlockingFailure_ = std::move(error);
    return {};
}

// A failure that ends the run: said before the verdict, with what the script printed last.
Result<void> Run::fatal(const Document& doc, Action action, Error error) {
    tell(fatalFailureLine(action, doc.ID));
    output_.log(lastAction_, doc.ID);
    return error;
}

// The run's phases as apply would take them, with nothing changed: deletes, creates and updates
// are only said, compares run. Triggers are collected as apply collects them, so a drifted
// document's triggers count; blocks are collected by failed creates and updates alone, so
// nothing is ever skipped.
Result<std::size_t> Run::executeCheck(std::string_view newData) {
    logLine("Check loop started");
    if (auto r = prepare(newData); !r)
        return r.error();
    std::size_t differences = 0;
    for (const PlanStep* step : deleteOrder(plan_)) {
        tell(checkLine(CheckLineKind::wouldDelete, step->doc->ID));
        appendTriggers(lists_, step->doc->Annotations.Triggers);
        ++differences;
    }
    for (const PlanStep& step : plan_.steps) {
        const Document& doc = *step.doc;
        if (step.action == Action::create ||
            (step.action == Action::update && !step.afterCompare)) {
            tell(checkLine(step.action == Action::create ? CheckLineKind::wouldCreate
                                                         : CheckLineKind::wouldUpdate,
                           doc.ID));
            appendTriggers(lists_, doc.Annotations.Triggers);
            ++differences;
        }
        if (step.action != Action::compare)
            continue;
        Staged newDoc = stage(newForms_[step.index]);
        Result<void> compared = runAction("compare", doc, newDoc);
        if (!compared && !isExitStatus(compared.error(), 1)) {
            Error failure{"compare of " + doc.ID + " could not tell: " + compared.error().text};
            logLine(failure.text);
            output_.log("compare", doc.ID);
            return failure;
        }
        if (!compared)
            ++differences;
        if (!compared || declaresBlocks(doc))
            appendTriggers(lists_, doc.Annotations.Triggers);
        tell(checkLine(!compared             ? CheckLineKind::drifted
                       : declaresBlocks(doc) ? CheckLineKind::updatedEveryRun
                                             : CheckLineKind::inSync,
                       doc.ID));
    }
    for (const TriggeredUpdate& t : triggeredUpdates(incoming_, lists_.triggers))
        tell(checkLine(CheckLineKind::wouldTrigger, newState_[t.index].ID));
    logLine("Check loop ended");
    return differences;
}

Result<void> Run::triggerPhase() {
    for (const TriggeredUpdate& t : triggeredUpdates(incoming_, lists_.triggers)) {
        const Document& doc = newState_[t.index];
        Staged newDoc = stage(newForms_[t.index]);
        tell(runLine(LineKind::triggered, doc.ID));
        if (auto r = runAction("update", doc, newDoc, nullptr, triggeredAfter(doc)); !r) {
            // The document whose action failed keeps its stored form; those whose changes
            // caused it go back to theirs when the failed run is saved.
            completed_[t.index] = 0;
            return fatal(doc, Action::trigger, r.error());
        }
        ++triggersDone_;
    }
    return {};
}

} // namespace

Result<void> reconcile(RunExecutor& executor, std::string_view newData, Reply& res,
                       JobStatus* status) {
    Result<void> result = Run(executor, res, status).execute(newData);
    if (!result)
        logLine("Errors found: " + result.error().text + "\n");
    // The run's documents are gone: their memory goes back to the system, not kept for a
    // next job that may never come.
    ::malloc_trim(0);
    return result;
}

Result<void> reconcile(const RunInputs& inputs, std::string_view newData, Reply& res,
                       JobStatus* status) {
    ScriptExecutor executor(inputs);
    return reconcile(executor, newData, res, status);
}

Result<std::size_t> check(RunExecutor& executor, std::string_view newData, Reply& res,
                          JobStatus* status) {
    Result<std::size_t> result = Run(executor, res, status).executeCheck(newData);
    if (!result)
        logLine("Errors found: " + result.error().text + "\n");
    ::malloc_trim(0);
    return result;
}

Result<std::size_t> check(const RunInputs& inputs, std::string_view newData, Reply& res,
                          JobStatus* status) {
    ScriptExecutor executor(inputs);
    return check(executor, newData, res, status);
}

} // namespace morl
