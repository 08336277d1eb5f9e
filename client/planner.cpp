#include "planner.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace morl::client {

namespace {

void collect(std::vector<std::string_view>& triggers, const Document& doc) {
    if (doc.Annotations.Triggers)
        for (const std::string& prefix : *doc.Annotations.Triggers)
            triggers.push_back(prefix);
}

// The trigger phase: for each new document, in order, one update per collected prefix (in
// collected order, duplicates included) that its id begins with. Prefixes are looked up by
// the id's own prefixes of the collected lengths, so that many documents and many prefixes do
// not multiply.
void triggerPhase(const std::vector<const Document*>& incoming,
                  const std::vector<std::string_view>& triggers, Plan& plan) {
    if (triggers.empty())
        return;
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
        for (std::size_t length : lengths) {
            if (length > id.size())
                break;
            auto it = positions.find(id.substr(0, length));
            if (it != positions.end())
                matched.insert(matched.end(), it->second.begin(), it->second.end());
        }
        std::sort(matched.begin(), matched.end());
        for (std::size_t position : matched) {
            plan.steps.push_back(
                PlanStep{Action::trigger, incoming[n], n, false, std::string(triggers[position])});
            ++plan.counts.trigger;
        }
    }
}

} // namespace

Plan makePlan(const std::vector<Document>& stored, const std::vector<const Document*>& incoming) {
    Plan plan;
    std::vector<std::string_view> triggers;

    std::unordered_set<std::string_view> newIDs;
    for (const Document* doc : incoming)
        newIDs.insert(doc->ID);
    for (const Document& old : stored) {
        if (newIDs.contains(old.ID))
            continue;
        plan.steps.push_back(PlanStep{Action::remove, &old, 0, false, {}});
        plan.removals.push_back(&old);
        collect(triggers, old);
        ++plan.counts.remove;
    }

    std::unordered_map<std::string_view, const Document*> oldByID;
    for (const Document& old : stored)
        oldByID.try_emplace(old.ID, &old);
    for (std::size_t n = 0; n < incoming.size(); ++n) {
        const Document& doc = *incoming[n];
        bool blocks = declaresBlocks(doc);
        auto found = oldByID.find(doc.ID);
        if (found == oldByID.end()) {
            plan.steps.push_back(PlanStep{Action::create, &doc, n, false, {}});
            plan.documents.push_back({Action::create, blocks});
            collect(triggers, doc);
            ++plan.counts.create;
        } else if (found->second->Hash != doc.Hash) {
            plan.steps.push_back(PlanStep{Action::update, &doc, n, false, {}});
            plan.documents.push_back({Action::update, blocks});
            collect(triggers, doc);
            ++plan.counts.update;
        } else {
            plan.steps.push_back(PlanStep{Action::compare, &doc, n, false, {}});
            plan.documents.push_back({Action::compare, blocks});
            ++plan.counts.compare;
            // A document that declares blocks is updated after its compare on every run.
            if (blocks) {
                plan.steps.push_back(PlanStep{Action::update, &doc, n, true, {}});
                collect(triggers, doc);
                ++plan.counts.update;
            }
        }
    }
    triggerPhase(incoming, triggers, plan);
    return plan;
}

} // namespace morl::client
