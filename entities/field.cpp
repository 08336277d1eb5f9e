// morl-field: prints one field of an entity document, checked, for the shell kinds.
//
//   morl-field DOCUMENT FIELD TYPE
//
// DOCUMENT is the file the daemon handed over (MORL_DOCUMENT), read with the daemon's own
// document reader, so quoting, escapes, literal blocks and a leading "---" line are all read
// exactly as the daemon wrote them. TYPE says what the field must be; a trailing "?" makes it
// optional (an absent or null field then prints nothing):
//
//   text   one line of text          path   an absolute path in plain form
//   mode   permission bits, printed as four octal digits ("0644")
//   user   a user name of /etc/passwd or a number, printed as the number
//   group  a group name of /etc/group or a number, printed as the number
//
// The value is printed with one line feed; texts of these types never hold one. A missing or
// ill-typed field prints one line to standard error, "<kind> <id>: error: <what is wrong>",
// and exits 2, so that a script can stop before it touches anything.

#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "entity.h"

namespace {

using morl::entity::exitOK;
using morl::entity::exitRefused;
using morl::entity::FieldType;

void writeLine(int fd, std::string line) {
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool typeNamed(std::string_view name, FieldType& type) {
    static constexpr struct {
        std::string_view name;
        FieldType type;
    } types[] = {{"text", FieldType::text},
                 {"path", FieldType::path},
                 {"mode", FieldType::mode},
                 {"user", FieldType::user},
                 {"group", FieldType::group}};
    for (const auto& t : types) {
        if (t.name == name) {
            type = t.type;
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    FieldType type{};
    std::string_view typeName = argc == 4 ? argv[3] : "";
    bool optional = !typeName.empty() && typeName.back() == '?';
    if (optional)
        typeName.remove_suffix(1);
    if (argc != 4 || !typeNamed(typeName, type)) {
        writeLine(STDERR_FILENO, "usage: morl-field DOCUMENT FIELD text|path|mode|user|group[?]");
        return exitRefused;
    }
    auto doc = morl::entity::loadDocument(argv[1]);
    if (!doc) {
        writeLine(STDERR_FILENO, "morl-field: error: " + doc.error().text);
        return exitRefused;
    }
    auto field = morl::entity::readField(doc.value(), argv[2], type, optional);
    if (!field) {
        writeLine(STDERR_FILENO,
                  doc.value().Kind + " " + doc.value().ID + ": error: " + field.error().text);
        return exitRefused;
    }
    if (field.value())
        writeLine(STDOUT_FILENO, field.value()->text);
    return exitOK;
}
