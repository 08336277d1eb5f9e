// morl-field: prints one field of an entity document, checked, for the shell kinds; checks a
// whole document against a kind's field table; and hides a document's sensitive values.
//
//   morl-field DOCUMENT FIELD TYPE
//   morl-field --check TABLE DOCUMENT ACTION
//   morl-field --print-table TABLE
//   morl-field --hide DOCUMENT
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
//   texts  a list of one-line texts, printed one a line
//
// The value is printed with one line feed; texts of these types never hold one. A missing or
// ill-typed field prints one line to standard error, "<kind> <id>: error: <what is wrong>",
// and exits 2, so that a script can stop before it touches anything.
//
// --check checks every field of DOCUMENT against TABLE, a kind's field table as JSON (the
// format of share/morl/kinds/<kind>.json; "-" reads it from standard input), exactly as the
// compiled kinds check theirs: a field the table does not know, a missing one, a value of the
// wrong type, a group of which one must be given. ACTION is the action the kind was called
// for (a delete lets fields it does not know be). It prints nothing when all is well, else the
// same one line, and exits 2. --print-table prints TABLE as the compiled kinds print theirs,
// after checking that it is a table: the build writes the shell kinds' tables with it.
//
// --hide copies standard input to standard output line by line, with every value of a field
// that DOCUMENT names in its "sensitive" list shown as "(sensitive)", as the compiled kinds
// show their lines; no line morl-field itself prints shows those values either.

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/syserror.h"
#include "entity.h"
#include "fields.h"

namespace {

namespace json = boost::json;

using morl::entity::exitOK;
using morl::entity::exitRefused;
using morl::entity::FieldType;

void writeRaw(int fd, std::string line) {
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A message: a line with the sensitive values of the document it tells of hidden.
void writeLine(int fd, std::string line) {
    writeRaw(fd, morl::entity::escapeControl(morl::entity::hideSensitive(std::move(line))));
}

// The field types by their JSON names.
bool typeNamed(std::string_view name, FieldType& type) {
    for (int t = 0; t <= static_cast<int>(FieldType::mapping); ++t) {
        if (morl::entity::typeName(static_cast<FieldType>(t)) == name) {
            type = static_cast<FieldType>(t);
            return true;
        }
    }
    return false;
}

// A table read from JSON, with the storage its views point into.
class TableFile {
public:
    // Reads and checks the JSON text; the error says what is wrong.
    morl::Result<void> read(const std::string& text);
    const morl::entity::KindTable& table() const { return table_; }

private:
    json::value json_;
    std::deque<std::vector<std::string_view>> lists_; // words and group names
    std::vector<morl::entity::FieldRule> fields_;
    std::vector<morl::entity::FieldGroup> exactly_, atLeast_;
    morl::entity::KindTable table_;

    morl::Result<void> readGroups(const json::object& table, const char* key,
                                  std::vector<morl::entity::FieldGroup>& groups);
};

std::string_view textOf(const json::value* v) {
    return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

morl::Result<void> TableFile::read(const std::string& text) {
    std::error_code ec;
    json_ = json::parse(text, ec);
    if (ec)
        return morl::Error{"the table is not JSON: " + ec.message()};
    const json::object* table = json_.if_object();
    const json::value* listed = table ? table->if_contains("fields") : nullptr;
    const json::array* fields = listed ? listed->if_array() : nullptr;
    if (table == nullptr || textOf(table->if_contains("kind")).empty() || fields == nullptr)
        return morl::Error{"the table needs \"kind\" and \"fields\""};
    for (const json::value& f : *fields) {
        const json::object* field = f.if_object();
        morl::entity::FieldRule rule;
        rule.name = field ? textOf(field->if_contains("name")) : "";
        if (rule.name.empty() || !typeNamed(textOf(field->if_contains("type")), rule.type))
            return morl::Error{"a field of the table needs a \"name\" and a known \"type\""};
        const json::value* required = field->if_contains("required");
        rule.required = required != nullptr && required->is_bool() && required->get_bool();
        rule.defaultText = textOf(field->if_contains("default"));
        rule.summary = textOf(field->if_contains("summary"));
        if (const json::value* bound = field->if_contains("minimum"); bound && bound->is_int64())
            rule.minimum = bound->get_int64();
        if (const json::value* bound = field->if_contains("maximum"); bound && bound->is_int64())
            rule.maximum = bound->get_int64();
        if (rule.type == FieldType::word) {
            const json::value* words = field->if_contains("words");
            if (words == nullptr || !words->is_array() || words->get_array().empty())
                return morl::Error{"the word field \"" + std::string(rule.name) +
                                   "\" needs its \"words\""};
            auto& list = lists_.emplace_back();
            for (const json::value& w : words->get_array())
                list.push_back(textOf(&w));
            rule.words = list;
        }
        fields_.push_back(rule);
    }
    table_ = {textOf(table->if_contains("kind")), textOf(table->if_contains("summary")), fields_};
    if (auto groups = readGroups(*table, "exactly_one_of", exactly_); !groups)
        return groups;
    if (auto groups = readGroups(*table, "at_least_one_of", atLeast_); !groups)
        return groups;
    table_.exactlyOneOf = exactly_;
    table_.atLeastOneOf = atLeast_;
    return {};
}

morl::Result<void> TableFile::readGroups(const json::object& table, const char* key,
                                         std::vector<morl::entity::FieldGroup>& groups) {
    const json::value* all = table.if_contains(key);
    if (all == nullptr)
        return {};
    morl::Error wrong{std::string("\"") + key + "\" must be a list of lists of its fields"};
    if (!all->is_array())
        return wrong;
    for (const json::value& group : all->get_array()) {
        if (!group.is_array() || group.get_array().empty())
            return wrong;
        auto& names = lists_.emplace_back();
        for (const json::value& name : group.get_array()) {
            if (table_.find(textOf(&name)) == nullptr)
                return wrong;
            names.push_back(textOf(&name));
        }
        groups.push_back({names});
    }
    return {};
}

morl::Result<std::string> readAll(const char* path) {
    int fd = std::strcmp(path, "-") == 0 ? ::dup(STDIN_FILENO) : ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return morl::Error{std::string("cannot open ") + path + ": " + morl::errnoMessage(errno)};
    std::string text;
    int err = morl::entity::readRest(fd, text);
    ::close(fd);
    if (err != 0)
        return morl::Error{std::string("cannot read ") + path + ": " + morl::errnoMessage(err)};
    return text;
}

int fail(const std::string& text) {
    writeLine(STDERR_FILENO, "morl-field: error: " + text);
    return exitRefused;
}

// --check and --print-table.
int withTable(int argc, char** argv) {
    bool check = std::string_view(argv[1]) == "--check";
    if (argc != (check ? 5 : 3)) {
        writeLine(STDERR_FILENO, "usage: morl-field --check TABLE DOCUMENT ACTION, or "
                                 "morl-field --print-table TABLE");
        return exitRefused;
    }
    auto text = readAll(argv[2]);
    if (!text)
        return fail(text.error().text);
    TableFile file;
    if (auto read = file.read(text.value()); !read)
        return fail(std::string(argv[2]) + ": " + read.error().text);
    if (!check) {
        std::string out = morl::entity::tableJSON(file.table());
        out.pop_back();
        writeRaw(STDOUT_FILENO, out);
        return exitOK;
    }
    auto doc = morl::entity::loadDocument(argv[3]);
    if (!doc)
        return fail(doc.error().text);
    morl::entity::keepSensitive(doc.value());
    auto fields = morl::entity::checkFields(doc.value(), file.table(),
                                            std::string_view(argv[4]) == "delete"
                                                ? morl::entity::Check::forDelete
                                                : morl::entity::Check::full);
    if (!fields) {
        writeLine(STDERR_FILENO,
                  doc.value().Kind + " " + doc.value().ID + ": error: " + fields.error().text);
        return exitRefused;
    }
    return exitOK;
}

} // namespace

// --hide DOCUMENT: standard input to standard output, with the document's sensitive values
// hidden.
int hide(int argc, char** argv) {
    if (argc != 3) {
        writeLine(STDERR_FILENO, "usage: morl-field --hide DOCUMENT");
        return exitRefused;
    }
    auto doc = morl::entity::loadDocument(argv[2]);
    if (!doc)
        return fail(doc.error().text);
    morl::entity::keepSensitive(doc.value());
    morl::entity::passOnHidden(STDIN_FILENO);
    return exitOK;
}

// A list of one-line texts, one a line.
int printTexts(const morl::Document& doc, const std::string& key, bool optional) {
    const morl::yaml::Value* v = morl::entity::findField(doc, key);
    auto refuse = [&](const std::string& problem) {
        writeLine(STDERR_FILENO, doc.Kind + " " + doc.ID + ": error: " + problem);
        return exitRefused;
    };
    if (v == nullptr)
        return optional ? exitOK : refuse("missing field \"" + key + "\"");
    auto wrong = [&] { return refuse("field \"" + key + "\" must be a list of texts"); };
    if (!v->is<morl::yaml::Sequence>())
        return wrong();
    std::vector<std::string> items;
    for (const morl::yaml::Value& item : v->as<morl::yaml::Sequence>()) {
        if (!item.is<std::string>() || item.as<std::string>().empty() ||
            item.as<std::string>().find_first_of(std::string("\n\0", 2)) != std::string::npos)
            return wrong();
        items.push_back(item.as<std::string>());
    }
    // The values themselves, for the script: not hidden.
    for (const std::string& item : items)
        writeRaw(STDOUT_FILENO, item);
    return exitOK;
}

int main(int argc, char** argv) {
    if (argc >= 2 &&
        (std::string_view(argv[1]) == "--check" || std::string_view(argv[1]) == "--print-table"))
        return withTable(argc, argv);
    if (argc >= 2 && std::string_view(argv[1]) == "--hide")
        return hide(argc, argv);
    FieldType type{};
    std::string_view typeName = argc == 4 ? argv[3] : "";
    bool optional = !typeName.empty() && typeName.back() == '?';
    if (optional)
        typeName.remove_suffix(1);
    bool known = typeName == "text" || typeName == "path" || typeName == "mode" ||
                 typeName == "user" || typeName == "group" || typeName == "texts";
    if (argc != 4 || !known || !typeNamed(typeName, type)) {
        writeLine(STDERR_FILENO,
                  "usage: morl-field DOCUMENT FIELD text|path|mode|user|group|texts[?]");
        return exitRefused;
    }
    auto doc = morl::entity::loadDocument(argv[1]);
    if (!doc) {
        writeLine(STDERR_FILENO, "morl-field: error: " + doc.error().text);
        return exitRefused;
    }
    morl::entity::keepSensitive(doc.value());
    if (type == FieldType::texts)
        return printTexts(doc.value(), argv[2], optional);
    auto field = morl::entity::readField(doc.value(), argv[2], type, optional);
    if (!field) {
        writeLine(STDERR_FILENO,
                  doc.value().Kind + " " + doc.value().ID + ": error: " + field.error().text);
        return exitRefused;
    }
    if (field.value())
        writeRaw(STDOUT_FILENO, field.value()->text);
    return exitOK;
}
