#pragma once

// What the compiled entity kinds share: reading the document an action applies to, and
// checking its fields before anything on the machine is touched. The kinds run as root on
// documents that may hold anything, so every field is checked for its type and its form.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "documents/document.h"

namespace morl::entity {

// The exit statuses of every shipped kind.
inline constexpr int exitOK = 0;      // done, or (compare) the machine matches
inline constexpr int exitChanged = 1; // compare found drift, or an action failed
inline constexpr int exitRefused = 2; // the document or the call was refused; nothing touched
// A compare that could not tell whether the machine matches (a refused document, a failed
// system call): anything but 0 and 1 says so, and a check job stops there.
inline constexpr int exitCannotTell = 2;

// Appends everything that can still be read from fd to out; 0, or the errno of the failed
// read. It reads into out's own storage: a kind's stack and heap stay small, which matters
// because each page a short-lived program first touches costs a fault.
int readRest(int fd, std::string& out);

// Reads the first document of the file at path, as the daemon wrote it (it may begin with a
// "---" line). A file without a document is an error.
Result<Document> loadDocument(const char* path);

// A top-level field, or nullptr when the document lacks it or gives it no value (null).
const yaml::Value* findField(const Document& doc, std::string_view key);

// How a field must look: the types of the kinds' field tables (fields.h), named in their JSON
// as typeName gives. Every text must be non-empty and hold no NUL byte.
enum class FieldType {
    text,    // one line of text
    content, // any text, several lines and the empty text included
    integer, // an integer, within the field's bounds
    boolean, // true or false
    texts,   // a list of one-line texts
    command, // a list: a program (an absolute path or a plain name), then its arguments
    mode,    // permission bits: octal text ("0644", "644", "4755") or the integer YAML reads
             // from a plain 0644 (420), at most 07777
    path,    // an absolute path in canonical form: no empty, "." or ".." component, no
             // trailing "/", not "/" itself
    source,  // a relative path of a file inside the project directory: not empty, not "/..."
    user,    // a user: a name in /etc/passwd or a number
    group,   // a group: a name in /etc/group or a number
    word,    // one of the field's words
    mapping, // names (letters, digits, "_", not starting with a digit) to texts or numbers
};

// A checked field: its text as the kind uses it ("0644" for a mode, the number for a user or
// a group, the text itself otherwise), for mode, user, group and integer its number, for a
// boolean its flag, for texts and a command its items, for a mapping its entries.
struct Field {
    std::string text;
    unsigned long number = 0;
    bool flag = false;
    std::vector<std::string> items = {};
    std::vector<std::pair<std::string, std::string>> entries = {};
};

// What a value is, as error texts name it ("text", "an integer", "a list", ...).
const char* describeValue(const yaml::Value& v);

// The value v of the field key checked as one of the scalar types (text, content, path,
// source, mode, user, group). lookUp: a user or group name is looked up for its number;
// without it a name is taken as it is (number 0).
Result<Field> checkScalar(std::string_view key, const yaml::Value& v, FieldType type,
                          bool lookUp = true);

// The field key of doc checked as type. An absent field is an error unless optional, when it
// gives nullopt. The error text is one line that names the field and what is wrong.
Result<std::optional<Field>> readField(const Document& doc, std::string_view key, FieldType type,
                                       bool optional);

// The mode as four octal digits, "0644".
std::string modeText(unsigned long mode);

// The name of a user or a group of this machine (/etc/passwd, /etc/group), or its number
// when it has none.
std::string userName(unsigned long uid);
std::string groupName(unsigned long gid);

// Sensitive values. A document may name in its field "sensitive" the fields whose values are
// secret; no line of any action shows them. keepSensitive takes those values from the document
// (a text, each line of a longer one, a list's items, a mapping's values); say() then shows
// each of them of 4 bytes or more as "(sensitive)", wherever it stands in a line. Lines that
// would show a value of such a field show "(sensitive)" in its place, however short it is.
inline constexpr std::string_view sensitiveShown = "(sensitive)";
void keepSensitive(const Document& doc);
bool isSensitive(std::string_view field);
bool anySensitive();
// line with every sensitive value in it shown as "(sensitive)".
std::string hideSensitive(std::string line);
// Passes what can be read from fd on to standard output, line by line, with every sensitive
// value hidden: a line whole, or in pieces of 64 KiB when it is longer.
void passOnHidden(int fd);

// How a compare words a field that differs from the document: "<field>: is <is>, want <want>",
// or "<field>: differs (sensitive)".
std::string differs(std::string_view field, std::string_view is, std::string_view want);
// How an action words a field it changed: "<field> changed from <from> to <to>", or
// "<field> changed (sensitive)".
std::string changed(std::string_view field, std::string_view from, std::string_view to);

// text with every control byte but tab (a line feed, a carriage return, an escape, DEL) shown
// as "\xNN", so that a value printed in a line is one line and moves no terminal's cursor.
std::string escapeControl(std::string text);

// Writes all of bytes to standard output as they are, through interruptions; what cannot be
// written is dropped (the daemon went away).
void writeOut(std::string_view bytes);

// Writes line and a line feed to standard output in one write, so that it reaches the daemon
// whole: its sensitive values hidden, its control bytes escaped.
void say(std::string line);

// How a delete ended. Every delete of a shipped kind says exactly one line of this form, which
// the client counts:
//   "<kind> <subject>: removed"             it undid what the create did
//   "<kind> <subject>: removed (<detail>)"  the same, with what else it did or kept
//   "<kind> <subject>: already gone"        there was nothing left to undo
//   "<kind> <subject>: kept: <reason>"      it left the thing on purpose, for reason
// The subject is the one the kind's other lines name: the path (file, directory, symlink,
// line), the name (service, user, group, package), or the id (command).
enum class Removal { removed, alreadyGone, kept };
std::string removalLine(std::string_view kind, std::string_view subject, Removal outcome,
                        std::string_view detail = {});

} // namespace morl::entity
