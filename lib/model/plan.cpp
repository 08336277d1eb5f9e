/*
 * Works out the steps of a run from the stored and the new documents, without carrying them out.
 * makePlan matches the two sets by ID, adds deletes, then creates, updates and compares, and
 * gathers trigger prefixes on the way. Only when that list is complete does triggeredUpdates turn
 * it into the last steps. The helpers for prefixes and for the delete order work on their own as
 * well.
 */
#include "model/plan.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace morl {

void appendTriggers(PrefixLists& lists,
                    const std::optional<std::vector<std::string>>& incomingTriggers) {
    if (incomingTriggers)
        lists.triggers.insert(lists.triggers.end(), incomingTriggers->begin(),
                              incomingTriggers->end());
}

// makePlan does not call this: block prefixes come from failures, and a plan assumes that every
// action succeeds.
void appendBlocks(PrefixLists& lists,
                  const std::optional<std::vector<std::string>>& incomingBlocks) {
    if (incomingBlocks)
        lists.blocks.insert(lists.blocks.end(), incomingBlocks->begin(), incomingBlocks->end());
}

// One empty prefix in blocks blocks every document; an empty list blocks none.
bool isBlocked(std::string_view id, const std::vector<std::string>& blocks) {
    return std::any_of(blocks.begin(), blocks.end(),
                       [id](const std::string& prefix) { return beginsWith(id, prefix); });
}

// Prefixes are looked up by the id's own prefixes of the collected lengths, so that many
// documents and many prefixes do not multiply.
std::vector<TriggeredUpdate> triggeredUpdates(const std::vector<const Document*>& incoming,
                                              const std::vector<std::string>& triggers) {
    std::vector<TriggeredUpdate> updates;
    if (triggers.empty())
        return updates;
    // The keys are views into triggers, which must stay unchanged while the map is in use. A
    // prefix collected twice has one key with two positions.
    std::unordered_map<std::string_view, std::vector<std::size_t>> positions;
    std::set<std::size_t> lengths;
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        positions[triggers[i]].push_back(i);
        lengths.insert(triggers[i].size());
    }
    std::vector<std::size_t> matched;
    for (std::size_t n = 0; n < incoming.size(); ++n) {
        std::string_view id = incoming[n]->ID;
        matched.clear();
        // The set is ordered, so once a length exceeds the id all later ones do too.
        for (std::size_t length : lengths) {
            if (length > id.size())
                break;
            auto it = positions.find(id.substr(0, length));
            if (it != positions.end())
                matched.insert(matched.end(), it->second.begin(), it->second.end());
        }
        // Matches arrive by prefix length; sorting restores the collected order. With triggers
        // "app/web", "app/", "app/web" and the id "app/web1", length 4 adds position 1 and length
        // 7 adds 0 and 2, giving updates for 0, 1, 2.
        std::sort(matched.begin(), matched.end());
        for (std::size_t position : matched)
            updates.push_back({n, position});
    }
    return updates;
}

// The pointers lead into plan.steps, so the plan must outlive the result and its steps must not be
// changed meanwhile.
std::vector<const PlanStep*> deleteOrder(const Plan& plan) {
    std::vector<const PlanStep*> deletes;
    for (const PlanStep& step : plan.steps)
        if (step.action == Action::remove)
            deletes.push_back(&step);
    std::reverse(deletes.begin(), deletes.end());
    return deletes;
}

Plan makePlan(const std::vector<Document>& stored, const std::vector<const Document*>& incoming) {
    Plan plan;
    PrefixLists lists;

    std::unordered_set<std::string_view> newIDs;
    for (const Document* doc : incoming)
        newIDs.insert(doc->ID);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const Document& old = stored[i];
        if (newIDs.contains(old.ID))
            continue;
        plan.steps.push_back(PlanStep{Action::remove, &old, 0, false, {}, nullptr, i});
        plan.removals.push_back(&old);
        appendTriggers(lists, old.Annotations.Triggers);
        ++plan.counts.remove;
    }

    std::unordered_map<std::string_view, std::size_t> oldByID;
    for (std::size_t i = 0; i < stored.size(); ++i)
        oldByID.try_emplace(stored[i].ID, i);
    for (std::size_t n = 0; n < incoming.size(); ++n) {
        const Document& doc = *incoming[n];
        bool blocks = declaresBlocks(doc);
        auto found = oldByID.find(doc.ID);
        if (found == oldByID.end()) {
            plan.steps.push_back(PlanStep{Action::create, &doc, n, false, {}, nullptr, 0});
            // Each branch adds exactly one entry here, even where it adds two steps, so that
            // documents[n] belongs to incoming[n].
            plan.documents.push_back({Action::create, blocks});
            appendTriggers(lists, doc.Annotations.Triggers);
            ++plan.counts.create;
        } else if (stored[found->second].Hash != doc.Hash) {
            plan.steps.push_back(PlanStep{
                Action::update, &doc, n, false, {}, &stored[found->second], found->second});
            plan.documents.push_back({Action::update, blocks});
            appendTriggers(lists, doc.Annotations.Triggers);
            ++plan.counts.update;
        } else {
            // An unchanged document gives its triggers only if it declares blocks, because only
            // then does an update follow. It then counts both as a compare and as an update.
            plan.steps.push_back(PlanStep{Action::compare, &doc, n, false, {}, nullptr, 0});
            plan.documents.push_back({Action::compare, blocks});
            ++plan.counts.compare;
            if (blocks) {
                plan.steps.push_back(PlanStep{Action::update, &doc, n, true, {}, nullptr, 0});
                appendTriggers(lists, doc.Annotations.Triggers);
                ++plan.counts.update;
            }
        }
    }

    for (const TriggeredUpdate& t : triggeredUpdates(incoming, lists.triggers)) {
        // The step holds its own copy of the prefix, as lists ends with this function.
        plan.steps.push_back(PlanStep{Action::trigger, incoming[t.index], t.index, false,
                                      lists.triggers[t.prefix], nullptr, 0});
        ++plan.counts.trigger;
    }
    return plan;
}

} // namespace morl
