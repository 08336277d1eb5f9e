#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document.h"

namespace morl {

// The reconciliation rules, in one place: which action each document gets, in which order,
// and which documents the trigger and block prefixes reach. The daemon's run executes a plan;
// the client shows one before a job and follows the run's reply against it.

enum class Action { remove, create, update, compare, trigger };

// One action of a run, in its order.
struct PlanStep {
    Action action;
    const Document* doc;           // the stored document for a delete, the new document otherwise
    std::size_t index = 0;         // position among the new documents (not for a delete)
    bool afterCompare = false;     // an update that follows the compare of an unchanged document
                                   // that declares blocks
    std::string prefix;            // the trigger prefix that causes a triggered update
    const Document* old = nullptr; // the stored document an update of a changed one replaces
    std::size_t stored = 0;        // position among the stored documents: of the document a
                                   // delete removes, or of old
};

// How the apply phase handles one new document.
struct PlannedDocument {
    Action action; // create, update or compare
    bool declaresBlocks = false;
};

struct PlanCounts {
    std::size_t create = 0;
    std::size_t update = 0; // changed documents and unchanged ones that declare blocks
    std::size_t remove = 0;
    std::size_t compare = 0;
    std::size_t trigger = 0;

    // Whether anything would be created, updated or deleted.
    bool changes() const { return create + update + remove + trigger > 0; }
};

struct Plan {
    std::vector<PlanStep> steps;
    std::vector<PlannedDocument> documents; // by position among the new documents
    std::vector<const Document*> removals;  // stored documents to delete, in stored order
    PlanCounts counts;
};

// What a run does with these stored and new documents when every action succeeds and nothing
// has drifted: deletes; then per new document a create, an update (hash changed) or a compare
// (an update follows when it declares blocks); then the updates the collected trigger
// prefixes cause. Documents are matched by ID, the first stored one wins. The deletes stand in
// stored order; a run takes them last stored first (deleteOrder). The steps point into stored
// and incoming, which must outlive the plan.
Plan makePlan(const std::vector<Document>& stored, const std::vector<const Document*>& incoming);

// The delete steps of a plan in the order a run takes them: last stored first. Documents are
// stored in the order they were created, so the files in a directory go before the directory,
// which can then be removed.
std::vector<const PlanStep*> deleteOrder(const Plan& plan);

// The prefixes one run collects: trigger prefixes of every document an action was started
// for, block prefixes of every document whose create or update failed. Each run owns its own
// lists, empty at its start; a prefix collected twice stands in a list twice.
struct PrefixLists {
    std::vector<std::string> triggers;
    std::vector<std::string> blocks;
};

// Append each prefix of a document's list, in order, to the run's list; an absent list
// appends nothing.
void appendTriggers(PrefixLists& lists,
                    const std::optional<std::vector<std::string>>& incomingTriggers);
void appendBlocks(PrefixLists& lists,
                  const std::optional<std::vector<std::string>>& incomingBlocks);

// A triggered update: the new document at index, caused by the collected prefix at prefix.
struct TriggeredUpdate {
    std::size_t index;
    std::size_t prefix;
};

// The trigger phase: for each new document, in order, one update per collected prefix (in
// collected order, duplicates included) that its id begins with.
std::vector<TriggeredUpdate> triggeredUpdates(const std::vector<const Document*>& incoming,
                                              const std::vector<std::string>& triggers);

// Whether a document declares blocks: its annotations hold a "blocks" list, even an empty one.
// Only then does a failed create or update leave the run going, and it is updated after every
// compare.
inline bool declaresBlocks(const Document& doc) {
    return doc.Annotations.Blocks.has_value();
}

// Byte-wise prefix test; the empty prefix matches every id.
inline bool beginsWith(std::string_view id, std::string_view prefix) {
    return id.size() >= prefix.size() && id.compare(0, prefix.size(), prefix) == 0;
}

// Whether a collected block prefix reaches the document with this id.
bool isBlocked(std::string_view id, const std::vector<std::string>& blocks);

} // namespace morl
