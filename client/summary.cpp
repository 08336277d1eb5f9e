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
                       " updated, " + std::to_string(c.deleted) + " deleted, ";
    if (c.kept > 0)
        text += std::to_string(c.kept) + " kept, ";
    if (c.alreadyGone > 0)
        text += std::to_string(c.alreadyGone) + " already gone, ";
    text += std::to_string(c.unchanged) + " unchanged, " + std::to_string(c.repaired) +
            " repaired, " + std::to_string(c.skipped) + " skipped, " + std::to_string(c.failed) +
            " failed";
    if (c.unconfirmed > 0)
        text += ", " + std::to_string(c.unconfirmed) + " unconfirmed";
    return text;
}

const char* eventName(EntityEventType type) {
    switch (type) {
    case EntityEventType::created:
        return "created";
    case EntityEventType::updated:
        return "updated";
    case EntityEventType::deleted:
        return "deleted";
    case EntityEventType::unchanged:
        return "unchanged";
    case EntityEventType::repaired:
        return "repaired";
    case EntityEventType::triggered:
        return "triggered";
    case EntityEventType::skipped:
        return "skipped";
    case EntityEventType::failed:
        return "failed";
    }
    return "";
}

const char* actionWord(Action action) {
    switch (action) {
    case Action::create:
        return "create";
    case Action::update:
    case Action::compare:
        return "update";
    case Action::remove:
        return "delete";
    case Action::trigger:
        return "triggered update";
    }
    return "";
}

std::string failedText(const FailedEntity& failed) {
    return std::string("the ") + actionWord(failed.action) + " of " + failed.id + " (" +
           failed.kind + ")";
}

RunTracker::RunTracker(const std::vector<const Document*>& docs, const Plan* plan,
                       Clock::time_point started)
    : docs_(docs), plan_(plan), entities_(docs.size()), lastPlaced_(started) {
    for (std::size_t i = 0; i < docs.size(); ++i) {
        index_.try_emplace(docs[i]->ID, i);
        entities_[i].doc = docs[i];
    }
    if (plan == nullptr)
        return;
    for (const PlanStep* step : deleteOrder(*plan)) {
        Entity removal;
        removal.doc = step->doc;
        removal.removal = true;
        steps_.push_back({Action::remove, step->doc, entities_.size()});
        entities_.push_back(removal);
    }
    for (std::size_t i = 0; i < docs.size() && i < plan->documents.size(); ++i)
        steps_.push_back({plan->documents[i].action, docs[i], i});
}

std::optional<std::size_t> RunTracker::entityOf(std::string_view id) const {
    auto it = index_.find(id);
    if (it == index_.end())
        return std::nullopt;
    return it->second;
}

// A step that writes no daemon line of its own when it succeeds: a delete, a create or an
// update that no collected block prefix reaches.
bool RunTracker::silent(std::size_t step) const {
    const Step& s = steps_[step];
    if (s.action == Action::remove)
        return true;
    return s.action != Action::compare && !isBlocked(s.doc->ID, blocks_);
}

// The step a line may be about: the first that match takes, among the steps from the next
// one up to the first that would have written a line of its own.
template <class Match> std::optional<std::size_t> RunTracker::findStep(Match match) const {
    if (triggerPhase_)
        return std::nullopt;
    for (std::size_t k = next_; k < steps_.size(); ++k) {
        if (match(steps_[k]))
            return k;
        if (!silent(k))
            break;
    }
    return std::nullopt;
}

EntityEvent RunTracker::eventFor(std::size_t entity, EntityEventType type) const {
    const Document* doc = entities_[entity].doc;
    return EntityEvent{type, doc->Kind, doc->ID};
}

void RunTracker::record(std::size_t index, const EntityEvent& event) {
    Entity* entity = &entities_[index];
    switch (event.type) {
    case EntityEventType::created:
        entity->created = true;
        break;
    case EntityEventType::updated:
        entity->updated = true;
        break;
    case EntityEventType::deleted:
        entity->deleted = true;
        entity->outcome = event.outcome;
        break;
    case EntityEventType::unchanged:
        entity->unchanged = true;
        break;
    case EntityEventType::repaired:
        entity->repaired = true;
        break;
    case EntityEventType::triggered:
        entity->triggered = true;
        break;
    case EntityEventType::skipped:
        entity->skipped = true;
        break;
    case EntityEventType::failed:
        entity->failed = true;
        break;
    }
}

void RunTracker::emit(std::size_t entity, EntityEvent event, Clock::time_point since, bool shared) {
    record(entity, event);
    event.shared = shared;
    placing_.emplace_back(std::move(event), since);
}

void RunTracker::closeOpen() {
    if (!open_)
        return;
    emit(open_->entity, eventFor(open_->entity, open_->type), open_->since, open_->shared);
    open_.reset();
}

// A step that succeeded without a line of its own, placed by a later line.
void RunTracker::completeStep(std::size_t step) {
    const Step& s = steps_[step];
    EntityEventType type = EntityEventType::unchanged;
    switch (s.action) {
    case Action::remove:
        type = EntityEventType::deleted;
        break;
    case Action::create:
        type = EntityEventType::created;
        break;
    case Action::update:
        type = EntityEventType::updated;
        break;
    case Action::compare:
    case Action::trigger:
        type = EntityEventType::unchanged;
        break;
    }
    if (s.action != Action::remove && isBlocked(s.doc->ID, blocks_))
        type = EntityEventType::skipped;
    emit(s.entity, eventFor(s.entity, type), lastPlaced_, false);
}

void RunTracker::completeUpTo(std::size_t step) {
    for (; next_ < step; ++next_)
        completeStep(next_);
}

std::vector<EntityEvent> RunTracker::observe(std::string_view line, Clock::time_point now) {
    placing_.clear();
    lastDaemonLine_ = takeLine(line, now);
    std::vector<EntityEvent> events;
    for (auto& [event, since] : placing_) {
        event.seconds = std::chrono::duration<double>(now - since).count();
        event.shared = event.shared || placing_.size() > 1;
        events.push_back(std::move(event));
    }
    if (lastDaemonLine_)
        lastPlaced_ = now;
    placing_.clear();
    return events;
}

// Takes a line of the daemon's that fits the run where it stands; false for anything else.
bool RunTracker::takeLine(std::string_view line, Clock::time_point now) {
    if (stopped_)
        return false;
    const Clock::time_point before = lastPlaced_;
    auto failure = [&](std::size_t entity, Action action, bool fatal, Clock::time_point since,
                       bool shared) {
        EntityEvent event = eventFor(entity, EntityEventType::failed);
        event.action = action;
        event.fatal = fatal;
        failed_ = FailedEntity{event.kind, event.id, action, fatal};
        emit(entity, std::move(event), since, shared);
    };
    // The update after a drift line, or a triggered update, of the document id.
    auto openFor = [&](std::string_view id, EntityEventType type) {
        return open_ && entities_[open_->entity].doc->ID == id &&
               (type == EntityEventType::triggered) == (open_->type == EntityEventType::triggered);
    };
    auto byID = [](std::string_view id, std::vector<Action> actions) {
        return [id, actions = std::move(actions)](const Step& s) {
            if (s.doc->ID != id)
                return false;
            for (Action a : actions)
                if (s.action == a)
                    return true;
            return false;
        };
    };
    // Places the end of every step before step, then step itself is the line's.
    auto reach = [&](std::size_t step) {
        closeOpen();
        completeUpTo(step);
        next_ = step + 1;
        return steps_[step].entity;
    };

    if (std::optional<FatalFailure> fatal = recogniseFatalFailure(line)) {
        Action action = fatal->action;
        if (action == Action::trigger ||
            (action == Action::update && openFor(fatal->id, EntityEventType::repaired))) {
            EntityEventType type =
                action == Action::trigger ? EntityEventType::triggered : EntityEventType::repaired;
            if (!openFor(fatal->id, type))
                return false;
            Open open = *open_;
            open_.reset();
            failure(open.entity, action, true, open.since, open.shared);
        } else if (plan_ == nullptr) {
            std::optional<std::size_t> entity =
                action == Action::remove ? std::nullopt : entityOf(fatal->id);
            if (!entity)
                return false;
            closeOpen();
            failure(*entity, action, true, before, false);
        } else {
            std::optional<std::size_t> step = findStep(byID(fatal->id, {action}));
            if (!step)
                return false;
            failure(reach(*step), action, true, before, false);
        }
        stopped_ = true;
        return true;
    }

    RecognisedLine r = recognise(line);
    if (r.kind == LineKind::text) {
        // A delete's outcome belongs to the first delete whose end is not placed yet and that
        // is of the line's kind: those before it said nothing of theirs.
        std::optional<DeleteOutcomeLine> outcome = recogniseDeleteOutcome(line);
        if (!outcome)
            return false;
        std::optional<std::size_t> step = findStep([&](const Step& s) {
            return s.action == Action::remove && s.doc->Kind == outcome->kind;
        });
        if (!step)
            return false;
        std::size_t entity = reach(*step);
        EntityEvent event = eventFor(entity, EntityEventType::deleted);
        event.outcome = outcome->outcome;
        event.detail = std::string(outcome->detail);
        emit(entity, std::move(event), before, !placing_.empty());
        return true;
    }

    // The entity a line of the apply phase is about, with every step before it placed.
    auto applyStep = [&](std::vector<Action> actions,
                         bool (*fits)(const Document&)) -> std::optional<std::size_t> {
        if (plan_ == nullptr) {
            std::optional<std::size_t> entity = entityOf(r.id);
            if (!entity || triggerPhase_ || !fits(*docs_[*entity]))
                return std::nullopt;
            closeOpen();
            return entity;
        }
        std::optional<std::size_t> step =
            findStep([&](const Step& s) { return byID(r.id, actions)(s) && fits(*s.doc); });
        if (!step)
            return std::nullopt;
        return reach(*step);
    };
    auto any = [](const Document&) { return true; };
    const std::vector<Action> applied = {Action::create, Action::update, Action::compare};

    switch (r.kind) {
    case LineKind::unchanged: {
        std::optional<std::size_t> entity =
            applyStep({Action::compare}, [](const Document& doc) { return !declaresBlocks(doc); });
        if (!entity)
            return false;
        emit(*entity, eventFor(*entity, EntityEventType::unchanged), before, !placing_.empty());
        return true;
    }
    case LineKind::drift: {
        std::optional<std::size_t> entity = applyStep({Action::compare}, any);
        if (!entity)
            return false;
        // A document that declares blocks is updated after every compare: no sign of drift.
        open_ = Open{*entity,
                     declaresBlocks(*docs_[*entity]) ? EntityEventType::updated
                                                     : EntityEventType::repaired,
                     before, !placing_.empty()};
        return true;
    }
    case LineKind::blocked:
    case LineKind::skipped: {
        if (r.kind == LineKind::skipped && !lastSkipped_.empty() && r.id == lastSkipped_) {
            lastSkipped_.clear();
            return true;
        }
        std::optional<std::size_t> entity = applyStep(applied, any);
        if (!entity)
            return false;
        emit(*entity, eventFor(*entity, EntityEventType::skipped), before, !placing_.empty());
        lastSkipped_ = r.kind == LineKind::blocked ? std::string(r.id) : std::string();
        return true;
    }
    case LineKind::failed: {
        // Only a document that declares blocks survives a failed create or update.
        std::optional<std::size_t> entity;
        Action action = Action::update;
        Clock::time_point since = before;
        bool shared = false;
        if (openFor(r.id, EntityEventType::repaired) && !triggerPhase_ &&
            declaresBlocks(*entities_[open_->entity].doc)) {
            entity = open_->entity;
            since = open_->since;
            shared = open_->shared;
            open_.reset();
        } else {
            if (plan_ != nullptr) {
                std::optional<std::size_t> step = findStep([&](const Step& s) {
                    return byID(r.id, {Action::create, Action::update})(s) &&
                           declaresBlocks(*s.doc);
                });
                if (!step)
                    return false;
                action = steps_[*step].action;
                entity = reach(*step);
            } else {
                entity =
                    applyStep(applied, [](const Document& doc) { return declaresBlocks(doc); });
            }
            if (!entity)
                return false;
            shared = !placing_.empty();
        }
        failure(*entity, action, false, since, shared);
        blockingFailure_ = true;
        if (const auto& blocks = entities_[*entity].doc->Annotations.Blocks)
            blocks_.insert(blocks_.end(), blocks->begin(), blocks->end());
        return true;
    }
    case LineKind::triggered: {
        std::optional<std::size_t> entity = entityOf(r.id);
        if (!entity)
            return false;
        if (!triggerPhase_) {
            // The apply phase is over: every step left must be one that says nothing.
            for (std::size_t k = next_; k < steps_.size(); ++k)
                if (!silent(k))
                    return false;
            closeOpen();
            completeUpTo(steps_.size());
            triggerPhase_ = true;
        } else {
            closeOpen();
        }
        // The daemon says so before the update starts.
        open_ = Open{*entity, EntityEventType::triggered, now, false};
        return true;
    }
    case LineKind::text:
        break;
    }
    return false;
}

RunSummary RunTracker::finish(bool ok, bool saveFailed, std::vector<EntityEvent>& events,
                              Clock::time_point now) {
    placing_.clear();
    RunSummary out;
    // A failed save is the run's last step: every action before it has run.
    saveFailed = saveFailed && !ok;
    out.saveFailed = saveFailed;
    std::vector<std::size_t> unconfirmed;
    if (!stopped_) {
        if (ok || saveFailed || blockingFailure_) {
            closeOpen();
            completeUpTo(steps_.size());
        } else {
            // A failure no line names: the action under way, or one of the silent ones that
            // follow the last line, failed; nothing after them ran.
            if (open_)
                unconfirmed.push_back(open_->entity);
            for (std::size_t k = next_; k < steps_.size() && silent(k); ++k)
                unconfirmed.push_back(steps_[k].entity);
            if (unconfirmed.size() == 1) {
                EntityEvent event = eventFor(unconfirmed.front(), EntityEventType::failed);
                event.fatal = true;
                event.action = open_ ? (open_->type == EntityEventType::triggered ? Action::trigger
                                                                                  : Action::update)
                                     : steps_[next_].action;
                failed_ = FailedEntity{event.kind, event.id, event.action, true};
                emit(unconfirmed.front(), std::move(event), open_ ? open_->since : lastPlaced_,
                     false);
                unconfirmed.clear();
            }
            open_.reset();
            out.stopped = true;
        }
    }
    for (auto& [event, since] : placing_) {
        event.seconds = std::chrono::duration<double>(now - since).count();
        event.shared = event.shared || placing_.size() > 1;
        events.push_back(std::move(event));
    }
    placing_.clear();

    Counts& c = out.counts;
    for (std::size_t i = 0; i < entities_.size(); ++i) {
        const Entity& e = entities_[i];
        if (e.failed) {
            ++c.failed;
        } else if (e.removal) {
            if (!e.deleted)
                continue;
            if (e.outcome == DeleteOutcome::kept)
                ++c.kept;
            else if (e.outcome == DeleteOutcome::alreadyGone)
                ++c.alreadyGone;
            else
                ++c.deleted;
        } else if (e.skipped) {
            ++c.skipped;
        } else if (e.created) {
            ++c.created;
        } else if (e.updated || (e.triggered && !e.repaired)) {
            ++c.updated;
        } else if (e.repaired) {
            ++c.repaired;
        } else if (e.unchanged) {
            ++c.unchanged;
        }
    }
    if (!unconfirmed.empty()) {
        ++c.failed;
        c.unconfirmed = unconfirmed.size() - 1;
        for (std::size_t entity : unconfirmed)
            out.unconfirmed.push_back(entities_[entity].doc->ID);
    }
    out.stopped = out.stopped || stopped_;
    out.failed = failed_;
    out.changed = plan_ == nullptr ||
                  c.created + c.updated + c.deleted + c.repaired + c.unconfirmed > 0 ||
                  (!unconfirmed.empty());
    return out;
}

} // namespace morl::client
