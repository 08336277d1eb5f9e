#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "documents/document.h"

namespace morl::client {

enum class Action { remove, create, update, compare, trigger };

// One action the daemon would run, in its order.
struct PlanStep {
    Action action;
    const Document* doc;           // the stored document for a delete, the new document otherwise
    std::size_t index = 0;         // position among the new documents (not for a delete)
    bool afterCompare = false;     // an update that follows the compare of an unchanged document
                                   // that declares blocks
    std::string prefix;            // the trigger prefix that causes a triggered update
    const Document* old = nullptr; // the stored document an update of a changed one replaces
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

// One top-level entry of a document's normalised form: its key as written, and the entry's
// whole text ("key: value" lines, each ending in a line feed).
struct Field {
    std::string key;
    std::string text;
};

// The entries of a normalised form, in its order.
std::vector<Field> fieldsOf(std::string_view normalised);

// What a person needs to see of a document to be created: every entry but kind and id, and
// the annotations only when they declare triggers or blocks (the working directory alone is
// the project's, and on every document), without the entries they leave unset.
std::vector<Field> shownFields(std::string_view normalised);

// An entry that differs between the stored and the new normalised form; a side without the
// entry is nullopt. In the order of the new form, then entries only the stored form has.
struct FieldChange {
    std::string key;
    std::optional<std::string> old;
    std::optional<std::string> now;
};
std::vector<FieldChange> changedFields(std::string_view stored, std::string_view incoming);

// A line diff of two texts: each line marked ' ' (in both), '-' (only in old) or '+' (only in
// new), old lines before new ones where they differ. When anything changed, the first line
// (an entry's key) is kept; other unchanged lines more than context away from a change are
// left out, each run of two or more replaced by one line marked '.' that holds their count.
// Texts too long to compare line by line are shown all removed, then all added.
struct DiffLine {
    char mark;
    std::string text;
};
std::vector<DiffLine> diffLines(std::string_view old, std::string_view now, std::size_t context);

// Whether a document declares blocks: its annotations hold a "blocks" list, even an empty one.
inline bool declaresBlocks(const Document& doc) {
    return doc.Annotations.Blocks.has_value();
}

// Byte-wise prefix test; the empty prefix matches every id.
inline bool beginsWith(std::string_view id, std::string_view prefix) {
    return id.size() >= prefix.size() && id.compare(0, prefix.size(), prefix) == 0;
}

} // namespace morl::client
