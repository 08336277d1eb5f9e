#include "reconcile.h"

#include <malloc.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "documents/document.h"
#include "job.h"
#include "base/log.h"
#include "script.h"
#include "state/state.h"
#include "tempdoc.h"

namespace morl {

void appendTriggers(PrefixLists& lists,
                    const std::optional<std::vector<std::string>>& incomingTriggers) {
    if (incomingTriggers)
        lists.triggers.insert(lists.triggers.end(), incomingTriggers->begin(),
                              incomingTriggers->end());
}

void appendBlocks(PrefixLists& lists,
                  const std::optional<std::vector<std::string>>& incomingBlocks) {
    if (incomingBlocks)
        lists.blocks.insert(lists.blocks.end(), incomingBlocks->begin(), incomingBlocks->end());
}

namespace {

// Byte-wise prefix test; the empty prefix matches every id.
bool beginsWith(std::string_view id, std::string_view prefix) {
    return id.size() >= prefix.size() && id.compare(0, prefix.size(), prefix) == 0;
}

// A document declares blocks when its annotations hold a "blocks" sequence, even an empty
// one; only then does a failed create or update leave the run going.
bool declaresBlocks(const Document& doc) {
    return doc.Annotations.Blocks.has_value();
}

// A temporary document, or why it could not be made. An action handed a document that could
// not be made fails with that error without starting its script.
using TempDocResult = Result<TempDoc>;

// One reconciliation run: its document lists, prefix lists, document writer and run error.
// Everything here lives exactly as long as the run, so nothing carries over to the next one.
//
// Every document is serialised once, when it is read: its normalised form is kept beside it
// (and its inline values dropped, since the form holds them), and each temporary document
// and the save write that form. A new document that is unchanged shares the stored
// document's form, which is itself a place in the state file as read. So a run holds the
// job's data, the state file and the forms of what changed, and nothing twice.
class Run {
public:
    Run(Reply& res, JobStatus* status) : res_(res), status_(status) {}

    MaybeError execute(std::string_view newData);

private:
    MaybeError decode(std::string_view newData);
    MaybeError deletePhase();
    MaybeError applyPhase();
    MaybeError applyOne(std::size_t index);
    MaybeError triggerPhase();

    TempDocResult makeTempDoc(std::string_view form);
    bool blocked(const Document& doc);
    MaybeError runAction(std::string_view action, const Document& doc, const TempDocResult& newDoc,
                         const TempDocResult* oldDoc = nullptr);
    MaybeError failed(const Document& doc, Error error, bool afterCompare);
    void tell(const std::string& line);

    Reply& res_;
    JobStatus* status_;
    StoredDocuments currentState_;
    // The new documents, each beside its normalised form: a form of its own, or the form of
    // the stored document it equals.
    std::vector<Document> newState_;
    std::vector<std::string_view> newForms_;
    std::deque<std::string> ownForms_;
    // First stored document per id: the old document that a new one is matched with.
    std::unordered_map<std::string_view, std::size_t> oldByID_;
    PrefixLists lists_;
    // The run's one document writer keeps its place in the stream for the whole run: every
    // document it writes after the first begins with "---".
    bool wroteDocument_ = false;
    MaybeError err_;
    // The last blocking failure of the run; a completed run returns it even when later
    // documents succeed, so a failed entity is never reported as a successful provisioning.
    MaybeError lastBlockingFailure_;
};

void Run::tell(const std::string& line) {
    logLine(line);
    res_.write(line); // no flush: the next script output line or the verdict sends it
}

MaybeError Run::execute(std::string_view newData) {
    logLine("Reconciliation loop started");
    // Only the size: documents carry secrets, and the log is read by more people than root.
    logLine("Processing following data chunk: " + std::to_string(newData.size()) +
            " bytes (contents are not logged)");

    Result<StoredDocuments> loaded = loadStoredDocuments();
    if (!loaded) {
        logLine("state load error: " + loaded.error().text);
        return loaded.error();
    }
    currentState_ = std::move(loaded).value();
    for (std::size_t i = 0; i < currentState_.docs.size(); ++i)
        oldByID_.try_emplace(currentState_.docs[i].ID, i);

    if (MaybeError e = decode(newData))
        return e;
    if (MaybeError e = deletePhase())
        return e;
    if (MaybeError e = applyPhase())
        return e;
    if (MaybeError e = triggerPhase())
        return e;

    lists_ = {};
    // The stored documents are done with. Unless new documents share their forms, their
    // memory goes back to the system before the save, instead of staying with the allocator.
    oldByID_.clear();
    if (ownForms_.size() == newForms_.size()) {
        currentState_ = StoredDocuments();
        ::malloc_trim(0);
    }
    MaybeError saveError;
    if (Result<void> saved = saveForms(newForms_); !saved)
        saveError = saved.error();
    if (saveError)
        logLine("state save error: " + saveError->text);
    logLine("Reconciliation loop ended");
    if (lastBlockingFailure_)
        err_ = lastBlockingFailure_;
    // A state that could not be saved fails a run that would otherwise succeed: the next run
    // would work from the stale state and repeat its actions. An earlier failure is kept.
    if (!err_)
        err_ = std::move(saveError);
    if (err_)
        logLine("Errors found: " + err_->text + "\n");
    return err_;
}

MaybeError Run::decode(std::string_view newData) {
    DocumentReader reader(newData);
    for (;;) {
        Result<std::optional<Document>> next = reader.read();
        if (!next)
            return next.error();
        if (!next.value())
            return std::nullopt;
        Document& doc = *next.value();
        // Hashed standing alone, never through the run's writer: no separator enters a hash.
        std::string form = normalisedForm(doc);
        doc.Hash = hashDoc(form);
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
    }
}

TempDocResult Run::makeTempDoc(std::string_view form) {
    std::string_view separator = wroteDocument_ ? "---\n" : "";
    wroteDocument_ = true;
    return TempDoc::create({separator, form});
}

MaybeError Run::runAction(std::string_view action, const Document& doc, const TempDocResult& newDoc,
                          const TempDocResult* oldDoc) {
    if (!newDoc)
        return newDoc.error();
    if (oldDoc && !*oldDoc)
        return oldDoc->error();
    if (status_)
        status_->actionStarted(action, doc.ID, doc.Kind);
    Result<void> ran =
        runScript(action, doc.ID, doc.Kind, newDoc.value().path(),
                  oldDoc ? std::string_view(oldDoc->value().path()) : std::string_view(), res_);
    MaybeError result;
    if (!ran)
        result = ran.error();
    if (status_)
        status_->actionEnded();
    return result;
}

MaybeError Run::deletePhase() {
    std::unordered_set<std::string_view> newIDs;
    for (const Document& doc : newState_)
        newIDs.insert(doc.ID);
    // Last stored first: documents are stored in the order they were created, so the files in
    // a directory go before the directory, which can then be removed.
    for (std::size_t i = currentState_.docs.size(); i-- > 0;) {
        const Document& old = currentState_.docs[i];
        if (newIDs.contains(old.ID))
            continue;
        TempDocResult oldDoc = makeTempDoc(currentState_.form(i));
        appendTriggers(lists_, old.Annotations.Triggers);
        // The stored document stands in the place of the new one; there is no previous one.
        err_ = runAction("delete", old, oldDoc);
        if (err_)
            return err_; // oldDoc is removed on the way out
    }
    return std::nullopt;
}

MaybeError Run::applyPhase() {
    for (std::size_t i = 0; i < newState_.size(); ++i)
        if (MaybeError fatal = applyOne(i))
            return fatal;
    return std::nullopt;
}

bool Run::blocked(const Document& doc) {
    for (const std::string& prefix : lists_.blocks) {
        if (beginsWith(doc.ID, prefix)) {
            tell("Entity " + doc.ID + " is blocked and must be skipped\n");
            return true;
        }
    }
    return false;
}

// Handles one new document; returns an error only for a fatal failure. Its temporary
// documents are removed when this returns, on every path.
MaybeError Run::applyOne(std::size_t index) {
    const Document& doc = newState_[index];
    auto found = oldByID_.find(doc.ID);
    const Document* old = found == oldByID_.end() ? nullptr : &currentState_.docs[found->second];

    TempDocResult newDoc = makeTempDoc(newForms_[index]);
    err_.reset();
    if (blocked(doc)) {
        tell("Skipping " + doc.ID + " due to dependencies\n");
        return std::nullopt;
    }

    if (old == nullptr) {
        appendTriggers(lists_, doc.Annotations.Triggers);
        err_ = runAction("create", doc, newDoc);
        return err_ ? failed(doc, *err_, false) : std::nullopt;
    }

    if (doc.Hash != old->Hash) {
        TempDocResult oldDoc = makeTempDoc(currentState_.form(found->second));
        appendTriggers(lists_, doc.Annotations.Triggers);
        err_ = runAction("update", doc, newDoc, &oldDoc);
        return err_ ? failed(doc, *err_, false) : std::nullopt;
    }

    err_ = runAction("compare", doc, newDoc);
    // A document that declares blocks is updated on every run, even when it compares equal.
    if (err_ || declaresBlocks(doc)) {
        tell("Entity changed on the target system, running update for " + doc.ID + "\n");
        appendTriggers(lists_, doc.Annotations.Triggers);
        err_ = runAction("update", doc, newDoc);
        return err_ ? failed(doc, *err_, true) : std::nullopt;
    }
    tell("Entity unchanged: " + doc.ID + "\n");
    return std::nullopt;
}

// A failed create or update: blocking when the document declares blocks (the run goes on,
// keeping the failure), fatal otherwise (returned, ending the run).
MaybeError Run::failed(const Document& doc, Error error, bool afterCompare) {
    if (!declaresBlocks(doc))
        return error;
    std::string line = "Update of entity " + doc.ID + " failed; this should block child elements\n";
    if (afterCompare)
        logLine("Update of unit " + doc.ID + " failed; this should block child elements\n");
    else
        logLine(line);
    res_.write(line);
    appendBlocks(lists_, doc.Annotations.Blocks);
    lastBlockingFailure_ = std::move(error);
    return std::nullopt;
}

MaybeError Run::triggerPhase() {
    for (std::size_t i = 0; i < newState_.size(); ++i) {
        const Document& doc = newState_[i];
        for (const std::string& prefix : lists_.triggers) {
            if (!beginsWith(doc.ID, prefix))
                continue;
            TempDocResult newDoc = makeTempDoc(newForms_[i]);
            tell("Triggering update of " + doc.ID + " defined by dependencies\n");
            err_ = runAction("update", doc, newDoc);
            if (err_)
                return err_;
        }
    }
    return std::nullopt;
}

} // namespace

MaybeError reconcile(std::string_view newData, Reply& res, JobStatus* status) {
    MaybeError result = Run(res, status).execute(newData);
    // The run's documents are gone: their memory goes back to the system, not kept for a
    // next job that may never come.
    ::malloc_trim(0);
    return result;
}

} // namespace morl
