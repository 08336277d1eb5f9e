#pragma once

// The check of every document before anything is sent, against the field table of its kind:
// what the kind would refuse halfway through a job, or take without a word, is refused here
// with its file, line and column, for the whole project at once.

#include <set>
#include <string>
#include <vector>

#include "documents/document.h"
#include "kind_tables.h"
#include "templates.h"

namespace morl::client {

struct DocumentChecks {
    KindCatalogue& kinds;
    bool allowUnknownKinds = false;
    // Kinds sent unchecked (no table here, or not installed here and allowed): one note each.
    std::set<std::string> unchecked = {};
    std::set<std::string> notInstalled = {};
    bool refusedKinds = false; // a kind was refused as not installed here
    // Kinds whose documents received secrets but have no field "sensitive" to list them in.
    std::set<std::string> unmarked = {};
};

// One line per problem of doc (rendered, with source as written), each "FILE:LINE:COLUMN:
// message":
//   - a kind that is installed neither here nor as a table, with the nearest known name
//     (unless allowUnknownKinds);
//   - against the kind's table: an unknown field with the nearest known name, a missing
//     required field, a group of fields of which not exactly one (or none) is given, a value
//     of the wrong type or form (a mode that is not 3 or 4 octal digits, mode: 755 read as a
//     decimal number, a word not in its list, a relative path where an absolute one is
//     needed), a source that leads outside the project directory or does not exist there;
//   - any document's "source" that another user could change (see trust.h).
// What only the target can tell (does a user exist there) is left to the kind.
void checkDocumentFields(const Document& doc, const DocumentSource& source,
                         const TemplateFiles& files, DocumentChecks& checks,
                         std::vector<std::string>& problems);

// The notes of the kinds sent unchecked, one a kind.
std::vector<std::string> uncheckedNotes(const DocumentChecks& checks);

} // namespace morl::client
