#include "summary.h"

#include "model/run_lines.h"

namespace morl::client {

bool isSaveFailure(std::string_view message, std::string_view statePath) {
    if (!message.starts_with(failureLead) || statePath.empty())
        return false;
    std::string tmp = std::string(statePath) + ".tmp";
    return message.find(tmp) != std::string_view::npos;
}

std::string summaryText(const Counts& c) {
    std::string text = std::to_string(c.created) + " created, " + std::to_string(c.updated) +
                       " updated, " + std::to_string(c.deleted) + " deleted, " +
                       std::to_string(c.unchanged) + " unchanged, " + std::to_string(c.repaired) +
                       " repaired, " + std::to_string(c.skipped) + " skipped, " +
                       std::to_string(c.failed) + " failed";
    if (c.unconfirmed > 0)
        text += ", " + std::to_string(c.unconfirmed) + " unconfirmed";
    return text;
}

RunTracker::RunTracker(const std::vector<const Document*>& docs, const Plan* plan)
    : docs_(docs), plan_(plan), seen_(docs.size()) {
    for (std::size_t i = 0; i < docs.size(); ++i)
        index_.try_emplace(docs[i]->ID, i);
}

std::optional<std::size_t> RunTracker::indexOf(std::string_view id) const {
    auto it = index_.find(id);
    if (it == index_.end())
        return std::nullopt;
    return it->second;
}

RecognisedLine RunTracker::observe(std::string_view line) {
    // A run that a failure ended saves its state too: the saved state no longer tells that
    // the run completed, this line does.
    if (recogniseFatalFailure(line))
        stoppedByFailure_ = true;
    RecognisedLine r = recognise(line);
    if (r.kind == LineKind::text)
        return r;
    std::optional<std::size_t> found = indexOf(r.id);
    // After the first triggered update the apply phase is over.
    if (!found || (mark_ == Mark::triggered && r.kind != LineKind::triggered))
        return {};
    std::size_t i = *found;
    bool blocks = declaresBlocks(*docs_[i]);
    bool compared = plan_ == nullptr || plan_->documents[i].action == Action::compare;
    Seen& s = seen_[i];
    switch (r.kind) {
    case LineKind::unchanged:
        if (!compared || blocks)
            return {};
        s.unchanged = true;
        mark_ = Mark::done;
        break;
    case LineKind::drift:
        if (!compared)
            return {};
        s.drift = true;
        mark_ = Mark::drift;
        break;
    case LineKind::blocked:
        s.blocked = true;
        mark_ = Mark::done;
        break;
    case LineKind::skipped:
        s.skipped = true;
        mark_ = Mark::done;
        break;
    case LineKind::failed:
        // Only a document that declares blocks survives a failed create or update.
        if (!blocks)
            return {};
        s.failed = true;
        anyBlockingFailure_ = true;
        mark_ = Mark::done;
        break;
    case LineKind::triggered:
        s.triggered = true;
        mark_ = Mark::triggered;
        break;
    case LineKind::text:
        break;
    }
    markIndex_ = i;
    return r;
}

RunTracker::Category RunTracker::categoryOf(std::size_t i) const {
    const Seen& s = seen_[i];
    if (s.failed)
        return Category::failed;
    if (s.skipped || s.blocked)
        return Category::skipped;
    // A document that declares blocks is updated after every compare: no sign of drift.
    if (s.drift)
        return declaresBlocks(*docs_[i]) ? Category::updated : Category::repaired;
    if (plan_ != nullptr && plan_->documents[i].action == Action::create)
        return Category::created;
    if (plan_ != nullptr && plan_->documents[i].action == Action::update)
        return Category::updated;
    if (s.triggered)
        return Category::updated; // unchanged before, updated by a trigger
    if (s.unchanged || plan_ != nullptr)
        return Category::unchanged;
    return Category::unknown;
}

// Counts the apply-phase outcome of the documents before upTo; the document at failedAt (when
// given) counts as failed whatever it reached before.
void RunTracker::countApplyPhase(Counts& c, std::size_t upTo,
                                 std::optional<std::size_t> failedAt) const {
    for (std::size_t i = 0; i < upTo; ++i) {
        switch (failedAt == i ? Category::failed : categoryOf(i)) {
        case Category::created:
            ++c.created;
            break;
        case Category::updated:
            ++c.updated;
            break;
        case Category::unchanged:
            ++c.unchanged;
            break;
        case Category::repaired:
            ++c.repaired;
            break;
        case Category::skipped:
            ++c.skipped;
            break;
        case Category::failed:
            ++c.failed;
            break;
        case Category::unknown:
            break;
        }
    }
}

// The actions that may have failed when the run stopped: from the last point the reply
// confirms up to the next action that would have written a line of its own (a compare or a
// blocked document), which the run did not reach. firstUnreached receives the position of the
// first document after them.
std::vector<std::string> RunTracker::candidatesAfterMark(std::size_t& firstUnreached) const {
    std::vector<std::string> candidates;
    std::size_t next = 0;
    if (mark_ == Mark::start) {
        for (const Document* old : plan_->removals)
            candidates.push_back(old->ID);
    } else {
        next = markIndex_ + 1;
        if (mark_ == Mark::drift)
            candidates.push_back(docs_[markIndex_]->ID); // the update after the compare
    }
    PrefixLists lists;
    for (std::size_t i = 0; i < docs_.size(); ++i)
        if (seen_[i].failed)
            appendBlocks(lists, docs_[i]->Annotations.Blocks);
    for (; next < docs_.size(); ++next) {
        bool blocked = isBlocked(docs_[next]->ID, lists.blocks);
        if (blocked || plan_->documents[next].action == Action::compare)
            break;
        candidates.push_back(docs_[next]->ID);
    }
    firstUnreached = next;
    return candidates;
}

RunSummary RunTracker::finish(bool ok, std::optional<bool> stateSaved, bool saveFailed) const {
    RunSummary out;
    Counts& c = out.counts;
    // A failed save is the run's last step: every action before it has run.
    saveFailed = saveFailed && !ok;
    out.saveFailed = saveFailed;
    bool completed =
        ok || saveFailed || (!stoppedByFailure_ && stateSaved.value_or(anyBlockingFailure_));
    auto changes = [&] { return c.created + c.updated + c.deleted + c.repaired > 0; };

    if (completed) {
        countApplyPhase(c, docs_.size());
        if (plan_ != nullptr)
            c.deleted = plan_->removals.size();
        if (!ok && c.failed == 0 && !saveFailed)
            c.failed = 1; // a failure the reply names no entity for
        // Without the state file nothing tells whether anything was created or deleted.
        out.changed = plan_ == nullptr || changes();
        return out;
    }

    out.stopped = true;
    if (mark_ == Mark::triggered) {
        // The apply phase was over; the last triggered update is the one that failed.
        countApplyPhase(c, docs_.size(), markIndex_);
        if (plan_ != nullptr)
            c.deleted = plan_->removals.size();
        out.failedID = docs_[markIndex_]->ID;
        out.changed = plan_ == nullptr || changes();
        return out;
    }

    if (plan_ == nullptr) {
        countApplyPhase(c, docs_.size());
        ++c.failed;
        out.changed = true;
        return out;
    }

    std::size_t firstUnreached = 0;
    std::vector<std::string> candidates = candidatesAfterMark(firstUnreached);
    // What the reply confirms: every delete once any document was reached, and the documents
    // before the mark (the document of the mark too, unless its update is a candidate).
    if (mark_ != Mark::start) {
        c.deleted = plan_->removals.size();
        countApplyPhase(c, mark_ == Mark::drift ? markIndex_ : markIndex_ + 1);
    }
    ++c.failed;
    if (candidates.size() == 1)
        out.failedID = candidates.front();
    else
        out.failedCandidates = candidates;
    if (candidates.size() > 1)
        c.unconfirmed = candidates.size() - 1;
    out.changed = changes() || c.unconfirmed > 0;
    return out;
}

} // namespace morl::client
