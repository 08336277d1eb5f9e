#pragma once

// The kinds' field tables: what each kind's fields are, read from the JSON files the kinds'
// build writes (/usr/share/morl/kinds/<kind>.json, or a site's own in /etc/morl/kinds). They
// drive the checks of every document before anything is sent, `morl kinds` and `morl schema`.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morl::client {

enum class FieldType {
    text,    // one line of text, not empty
    content, // any text
    integer,
    boolean,
    texts,   // a list of one-line texts
    command, // a program (an absolute path or a plain name), then its arguments
    mode,    // permission bits: 3 or 4 octal digits
    path,    // an absolute path in plain form
    source,  // a file of the project directory
    user,    // a user name or number
    group,   // a group name or number
    word,    // one of the field's words
    mapping, // names to texts or numbers
    other,   // a type this client does not know: not checked
};

struct FieldRule {
    std::string name;
    FieldType type = FieldType::other;
    std::string typeName; // as the table writes it
    bool required = false;
    std::string summary;
    std::optional<std::string> defaultText;
    std::vector<std::string> words;
    std::optional<std::int64_t> minimum, maximum;
};

struct KindTable {
    std::string kind;
    std::string summary;
    std::vector<FieldRule> fields;
    std::vector<std::vector<std::string>> exactlyOneOf;
    std::vector<std::vector<std::string>> atLeastOneOf;
    std::string path; // the file it was read from

    const FieldRule* field(std::string_view name) const;
};

// Whether kind can name a file below a directory of kinds: not absolute, no empty, "." or
// ".." component.
bool isKindName(std::string_view kind);

// Reads a table. path names it in messages. The file kind gets the client's own field,
// "template" (a file of the project rendered into "content"), beside "content".
Result<KindTable> parseKindTable(std::string_view json, const std::string& path);

// The directories of tables, the first that has a kind's table winning: those of
// MORL_KINDS_PATH (colon-separated) when it is set, else /etc/morl/kinds, then
// /usr/share/morl/kinds.
std::vector<std::string> kindTableDirectories();

// What this machine knows of kinds: their tables, and the executables of the entities
// directory. Tables are read when first asked for.
class KindCatalogue {
public:
    KindCatalogue(std::vector<std::string> tableDirs, std::string entitiesDir);
    ~KindCatalogue();
    KindCatalogue(const KindCatalogue&) = delete;
    KindCatalogue& operator=(const KindCatalogue&) = delete;

    // The table of kind; nullptr when it has none; an error for one that cannot be read.
    Result<const KindTable*> table(const std::string& kind);

    // Whether kind is installed here: it has a table, or an executable in the entities
    // directory. A directory this user cannot look into counts as having it.
    bool installed(const std::string& kind);

    // Every kind known here, sorted: those with tables and those of the entities directory.
    std::vector<std::string> names() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace morl::client
