#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "documents/document.h"
#include "model/plan.h"

namespace morl::client {

// The plan itself is the model's (model/plan.h); this file shows it to a person.

class Masker;

// Where documents that a loop or a module made came from ("users.yaml:3, item 2 (ann)"), by
// document; a document written as it is sent has no entry.
using Origins = std::unordered_map<const Document*, std::string>;

// A plan as `morl plan --json` prints it: its steps in the run's order (the deletes last
// stored first), each with what a person needs to see, the fields of sensitive documents
// and the values of sensitive variables masked.
boost::json::object planJson(const std::string& projectID, const std::string& statePath,
                             bool firstJob, const Plan& plan, const Masker& mask,
                             const Origins& origins = {});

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

} // namespace morl::client
