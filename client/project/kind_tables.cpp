/*
 * Loads the JSON tables that describe the fields of each kind and answers which kinds exist here.
 * KindCatalogue::table searches the directories in order, has parseKindTable build a KindTable
 * from the first file found, and remembers the result, even that there was none. installed builds
 * on table and then looks for an executable in the entities directory, while names walks all the
 * directories afresh. Parsing stops at the first problem, and the helpers return bare messages to
 * which their callers add the field and the path.
 */
#include "kind_tables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <boost/json.hpp>

#include "input_files.h"

namespace morl::client {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The type words a table file may use. A word that is not listed here leaves field.type at its
// default, with the word itself kept in typeName.
constexpr struct {
    std::string_view name;
    FieldType type;
} typeNames[] = {
    {"text", FieldType::text},       {"content", FieldType::content},
    {"integer", FieldType::integer}, {"boolean", FieldType::boolean},
    {"texts", FieldType::texts},     {"command", FieldType::command},
    {"mode", FieldType::mode},       {"path", FieldType::path},
    {"source", FieldType::source},   {"user", FieldType::user},
    {"group", FieldType::group},     {"word", FieldType::word},
    {"mapping", FieldType::mapping},
};

// An absent optional key gives an empty text, but a key present with another type is an error even
// when it is optional.
Result<std::string> textAt(const json::object& object, std::string_view key, bool required) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr && !required)
        return std::string();
    if (value == nullptr || !value->is_string())
        return Error{"\"" + std::string(key) + "\" must be a text"};
    return std::string(value->get_string());
}

// One item that is not a text refuses the whole list. An empty list passes.
Result<std::vector<std::string>> textsAt(const json::value& value, std::string_view what) {
    std::vector<std::string> out;
    if (!value.is_array())
        return Error{"\"" + std::string(what) + "\" must be a list of texts"};
    for (const json::value& item : value.get_array()) {
        if (!item.is_string())
            return Error{"\"" + std::string(what) + "\" must be a list of texts"};
        out.emplace_back(item.get_string());
    }
    return out;
}

// An absent key means no groups and is no error; each inner list is read by textsAt under the same
// key.
Result<std::vector<std::vector<std::string>>> groupsAt(const json::object& object,
                                                       std::string_view key) {
    std::vector<std::vector<std::string>> groups;
    const json::value* value = object.if_contains(key);
    if (value == nullptr)
        return groups;
    if (!value->is_array())
        return Error{"\"" + std::string(key) + "\" must be a list of lists of field names"};
    for (const json::value& group : value->get_array()) {
        Result<std::vector<std::string>> names = textsAt(group, key);
        if (!names)
            return names.error();
        groups.push_back(std::move(names).value());
    }
    return groups;
}

// The unsigned case is taken only up to INT64_MAX, so the cast cannot change the value. Anything
// else, a number written 3.0 included, gives nullopt.
std::optional<std::int64_t> integerAt(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value != nullptr && value->is_int64())
        return value->get_int64();
    if (value != nullptr && value->is_uint64() &&
        value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value->get_uint64());
    return std::nullopt;
}

Result<FieldRule> fieldOf(const json::value& value) {
    if (!value.is_object())
        return Error{"each field must be an object"};
    const json::object& object = value.get_object();
    FieldRule field;
    // Read before the other keys because their messages begin with the field's name.
    Result<std::string> name = textAt(object, "name", true);
    if (!name)
        return name.error();
    field.name = std::move(name).value();
    Result<std::string> type = textAt(object, "type", true);
    if (!type)
        return Error{"field " + field.name + ": " + type.error().text};
    field.typeName = std::move(type).value();
    for (const auto& known : typeNames)
        if (known.name == field.typeName)
            field.type = known.type;
    const json::value* required = object.if_contains("required");
    // Only the boolean true makes a field required; the text "true" does not.
    field.required = required != nullptr && required->is_bool() && required->get_bool();
    Result<std::string> summary = textAt(object, "summary", false);
    if (!summary)
        return Error{"field " + field.name + ": " + summary.error().text};
    field.summary = std::move(summary).value();
    if (const json::value* def = object.if_contains("default"); def != nullptr && def->is_string())
        field.defaultText = std::string(def->get_string());
    if (const json::value* words = object.if_contains("words")) {
        Result<std::vector<std::string>> list = textsAt(*words, "words");
        if (!list)
            return Error{"field " + field.name + ": " + list.error().text};
        field.words = std::move(list).value();
    }
    // Without words no value could ever be accepted, so the table itself is refused.
    if (field.type == FieldType::word && field.words.empty())
        return Error{"field " + field.name + ": a word field needs its \"words\""};
    field.minimum = integerAt(object, "minimum");
    field.maximum = integerAt(object, "maximum");
    return field;
}

// The client's own field of the file kind: a template rendered here into content.
void addTemplateField(KindTable& table) {
    auto content = std::find_if(table.fields.begin(), table.fields.end(),
                                [](const FieldRule& f) { return f.name == "content"; });
    // Without a content field there is nothing to render into, and a table that already lists
    // template keeps its own entry.
    if (content == table.fields.end() || table.field("template") != nullptr)
        return;
    FieldRule field;
    field.name = "template";
    field.type = FieldType::source;
    field.typeName = "source";
    field.summary = "a file of the project directory, rendered by the client with the "
                    "variables into content";
    // The insertion invalidates the iterator content, so it must not be used after this line.
    table.fields.insert(content + 1, std::move(field));
    // The new name joins the groups that hold content, so that the two exclude each other: a group
    // of content and source becomes content, source and template.
    for (std::vector<std::string>& group : table.exactlyOneOf)
        if (std::find(group.begin(), group.end(), "content") != group.end())
            group.push_back("template");
}

} // namespace

// KindCatalogue::table builds a file path from the name, so parts that are empty, "." or ".." are
// refused: they could lead that path out of the table directory.
bool isKindName(std::string_view kind) {
    if (kind.empty())
        return false;
    // The bound is <= so that a trailing slash is noticed: in "a/" start moves to 2, which is the
    // size, and the part there is empty. For "a" start also moves to 2, past the size of 1, and
    // the loop ends.
    for (std::size_t start = 0; start <= kind.size();) {
        std::size_t slash = kind.find('/', start);
        std::size_t end = slash == std::string_view::npos ? kind.size() : slash;
        std::string_view part = kind.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

const FieldRule* KindTable::field(std::string_view name) const {
    // The pointer refers to an element of fields, so a later insertion there invalidates it.
    for (const FieldRule& f : fields)
        if (f.name == name)
            return &f;
    return nullptr;
}

Result<KindTable> parseKindTable(std::string_view text, const std::string& path) {
    auto fail = [&](const std::string& why) { return Error{path + ": not a field table: " + why}; };
    boost::system::error_code ec;
    json::value value = json::parse(text, ec);
    if (ec)
        return fail(ec.message());
    if (!value.is_object())
        return fail("expected an object");
    const json::object& object = value.get_object();
    KindTable table;
    table.path = path;
    Result<std::string> kind = textAt(object, "kind", true);
    if (!kind)
        return fail(kind.error().text);
    table.kind = std::move(kind).value();
    Result<std::string> summary = textAt(object, "summary", false);
    if (!summary)
        return fail(summary.error().text);
    table.summary = std::move(summary).value();
    const json::value* fields = object.if_contains("fields");
    if (fields == nullptr || !fields->is_array())
        return fail("\"fields\" must be a list");
    for (const json::value& item : fields->get_array()) {
        Result<FieldRule> field = fieldOf(item);
        if (!field)
            return fail(field.error().text);
        table.fields.push_back(std::move(field).value());
    }
    // Each key is paired with the member it fills, so both kinds of group are read by the same
    // code.
    for (auto [key, groups] : {std::pair{"exactly_one_of", &table.exactlyOneOf},
                               std::pair{"at_least_one_of", &table.atLeastOneOf}}) {
        Result<std::vector<std::vector<std::string>>> read = groupsAt(object, key);
        if (!read)
            return fail(read.error().text);
        *groups = std::move(read).value();
    }
    // Has to follow the reading of the groups, since the added field is entered in them too.
    if (table.kind == "file")
        addTemplateField(table);
    return table;
}

std::vector<std::string> kindTableDirectories() {
    std::vector<std::string> dirs;
    const char* path = std::getenv("MORL_KINDS_PATH");
    // Unset and empty differ: unset gives the two standard directories, /etc first so that its
    // tables win, while an empty value gives no directory at all.
    if (path == nullptr)
        return {"/etc/morl/kinds", "/usr/share/morl/kinds"};
    std::string_view rest = path;
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // Empty parts are dropped, so a::b gives a and b, and no part stands for the current
        // directory.
        if (!dir.empty())
            dirs.emplace_back(dir);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    return dirs;
}

// The map owns each table through a unique_ptr, so the pointers that table() hands out stay valid
// while others are added, for as long as the catalogue lives.
struct KindCatalogue::Impl {
    std::vector<std::string> dirs;
    std::string entitiesDir;
    std::map<std::string, std::unique_ptr<KindTable>, std::less<>> tables; // null: none
};

KindCatalogue::KindCatalogue(std::vector<std::string> tableDirs, std::string entitiesDir)
    : impl_(new Impl{std::move(tableDirs), std::move(entitiesDir), {}}) {
    // The methods below append a kind's name directly, hence the final slash. An empty directory
    // stays empty instead of becoming the root.
    if (!impl_->entitiesDir.empty() && impl_->entitiesDir.back() != '/')
        impl_->entitiesDir += '/';
}

KindCatalogue::~KindCatalogue() = default;

Result<const KindTable*> KindCatalogue::table(const std::string& kind) {
    // A null entry is a remembered miss and is returned as such, so a table file added later goes
    // unnoticed by this catalogue.
    if (auto found = impl_->tables.find(kind); found != impl_->tables.end())
        return static_cast<const KindTable*>(found->second.get());
    if (!isKindName(kind))
        return static_cast<const KindTable*>(nullptr);
    std::unique_ptr<KindTable> table;
    for (const std::string& dir : impl_->dirs) {
        std::string path = dir + "/" + kind + ".json";
        Result<std::string> text = readInputFile(path);
        // Only a missing file moves the search on to the next directory. Another failure, such as
        // a lack of permission, ends it, so that a later directory's table does not silently take
        // the place of an unreadable one. Errors are not remembered, and the next call tries
        // again.
        if (!text && (text.error().errnum == ENOENT || text.error().errnum == ENOTDIR))
            continue;
        if (!text)
            return Error{"the field table of kind " + kind + ": " + text.error().text};
        Result<KindTable> parsed = parseKindTable(text.value(), path);
        if (!parsed)
            return parsed.error();
        // The name of the file and the kind inside it must agree, or a misplaced copy would check
        // documents against another kind's fields.
        if (parsed.value().kind != kind)
            return Error{path + ": not a field table of kind " + kind + " but of kind " +
                         parsed.value().kind};
        table = std::make_unique<KindTable>(std::move(parsed).value());
        break;
    }
    // Taken before the move, which leaves table empty. When no directory had a file, null is
    // stored and returned.
    const KindTable* found = table.get();
    impl_->tables.emplace(kind, std::move(table));
    return found;
}

bool KindCatalogue::installed(const std::string& kind) {
    // A table that exists but fails to load counts as installed too; only a clean answer of "no
    // table" leads on to the entities directory.
    Result<const KindTable*> found = table(kind);
    if (!found || found.value() != nullptr)
        return true;
    std::string path = impl_->entitiesDir + kind;
    struct stat info {};
    // stat follows symbolic links, so a link to an executable counts. Directories are excluded
    // because their execute bit only means that they can be searched.
    if (::stat(path.c_str(), &info) == 0)
        return !S_ISDIR(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
    // Only what is surely missing counts as missing.
    return errno != ENOENT && errno != ENOTDIR;
}

std::vector<std::string> KindCatalogue::names() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const std::string& dir : impl_->dirs) {
        for (auto it = fs::recursive_directory_iterator(dir, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::string name = fs::relative(it->path(), dir, ec).string();
            // The name comes from the path, not from the table's content: a/b.json loses its last
            // five characters and gives a/b. The set sorts the names and merges one found in
            // several directories.
            if (!ec && name.ends_with(".json") && it->is_regular_file(ec))
                names.insert(name.substr(0, name.size() - 5));
        }
        ec.clear();
    }
    for (auto it = fs::recursive_directory_iterator(impl_->entitiesDir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string name = fs::relative(it->path(), impl_->entitiesDir, ec).string();
        // lib/ holds what the shell kinds share, not kinds.
        if (name == "lib") {
            // continue still runs the increment, which would descend into the directory without
            // this call. Only a lib at the top is left out, since name is the path relative to the
            // entities directory.
            it.disable_recursion_pending();
            continue;
        }
        if (!ec && !it->is_directory(ec) && ::access(it->path().c_str(), X_OK) == 0)
            names.insert(name);
    }
    return {names.begin(), names.end()};
}

} // namespace morl::client
