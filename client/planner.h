#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "document.h"

namespace morl::client {

enum class Action { remove, create, update, compare, trigger };

// One action the daemon would run, in its order.
struct PlanStep {
    Action action;
    const Document* doc;       // the stored document for a delete, the new document otherwise
    std::size_t index = 0;     // position among the new documents (not for a delete)
    bool afterCompare = false; // an update that follows the compare of an unchanged document
                               // that declares blocks
    std::string prefix;        // the trigger prefix that causes a triggered update
};

// How the apply phase would handle one new document.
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

// What the daemon's run would do with these stored and new documents when every action
// succeeds and nothing has drifted: deletes, then per new document a create, an update (hash
// changed) or a compare (an update follows when it declares blocks), then the updates the
// collected trigger prefixes cause. Documents are matched by ID, the first stored one wins.
Plan makePlan(const std::vector<Document>& stored, const std::vector<const Document*>& incoming);

// Whether a document declares blocks: its annotations hold a "blocks" list, even an empty one.
inline bool declaresBlocks(const Document& doc) {
    return doc.Annotations.Blocks.has_value();
}

// Byte-wise prefix test; the empty prefix matches every id.
inline bool beginsWith(std::string_view id, std::string_view prefix) {
    return id.size() >= prefix.size() && id.compare(0, prefix.size(), prefix) == 0;
}

} // namespace morl::client
