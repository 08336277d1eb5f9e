#include "entity.h"
#include "base/syserror.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace morl::entity {

namespace {

// The largest id a user or group may have: (uid_t)-1 means "no change" to chown.
constexpr unsigned long maxAccountID = 4294967294UL;

Error fieldError(std::string_view key, std::string_view problem) {
    return Error{"field \"" + std::string(key) + "\" " + std::string(problem)};
}

bool allDigits(std::string_view s, char highest) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > highest)
            return false;
    return true;
}

std::optional<unsigned long> decimal(std::string_view s) {
    if (!allDigits(s, '9') || s.size() > 10)
        return std::nullopt;
    unsigned long n = 0;
    for (char c : s)
        n = n * 10 + static_cast<unsigned long>(c - '0');
    return n;
}

// Integers of both signednesses as one unsigned number; nullopt for a negative one.
std::optional<unsigned long> nonNegative(const yaml::Value& v) {
    if (v.is<std::uint64_t>())
        return v.as<std::uint64_t>();
    if (v.is<std::int64_t>() && v.as<std::int64_t>() >= 0)
        return static_cast<unsigned long>(v.as<std::int64_t>());
    return std::nullopt;
}

Result<Field> checkPath(std::string_view key, const std::string& text) {
    if (text.front() != '/')
        return fieldError(key, "must be an absolute path, not \"" + text + "\"");
    if (text.size() == 1 || text.back() == '/')
        return fieldError(key, "must not end with \"/\"");
    for (std::size_t start = 1; start <= text.size();) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string::npos)
            slash = text.size();
        std::string_view part(text.data() + start, slash - start);
        if (part.empty() || part == "." || part == "..")
            return fieldError(key, "must be a plain absolute path (no \"//\", \".\" or \"..\")");
        start = slash + 1;
    }
    return Field{text};
}

Result<Field> checkMode(std::string_view key, const yaml::Value& v) {
    std::optional<unsigned long> mode;
    if (v.is<std::string>()) {
        const std::string& s = v.as<std::string>();
        if (allDigits(s, '7') && s.size() <= 5) {
            unsigned long n = 0;
            for (char c : s)
                n = n * 8 + static_cast<unsigned long>(c - '0');
            mode = n;
        }
    } else if (v.is<std::int64_t>() || v.is<std::uint64_t>()) {
        mode = nonNegative(v);
    } else {
        return fieldError(key, std::string("must be octal text such as \"0644\", not ") +
                                   describeValue(v));
    }
    if (!mode || *mode > 07777) {
        std::string shown = v.is<std::string>()    ? "\"" + v.as<std::string>() + "\""
                            : v.is<std::int64_t>() ? std::to_string(v.as<std::int64_t>())
                                                   : std::to_string(v.as<std::uint64_t>());
        return fieldError(key, "must be permission bits written in octal such as \"0644\", not " +
                                   shown);
    }
    return Field{modeText(*mode), *mode};
}

// Looks names up in the local account files /etc/passwd and /etc/group, without the name
// service switch: the file kind is linked statically, and a statically linked program cannot
// load the switch's modules safely. morl-field does the same, so that both agree.
std::optional<unsigned long> userID(const std::string& name) {
    FILE* db = std::fopen("/etc/passwd", "re");
    if (db == nullptr)
        return std::nullopt;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[16384];
    std::optional<unsigned long> id;
    while (::fgetpwent_r(db, &entry, buffer, sizeof buffer, &found) == 0) {
        if (name == found->pw_name) {
            id = found->pw_uid;
            break;
        }
    }
    std::fclose(db);
    return id;
}

std::optional<unsigned long> groupID(const std::string& name) {
    FILE* db = std::fopen("/etc/group", "re");
    if (db == nullptr)
        return std::nullopt;
    group entry{};
    group* found = nullptr;
    char buffer[16384];
    std::optional<unsigned long> id;
    while (::fgetgrent_r(db, &entry, buffer, sizeof buffer, &found) == 0) {
        if (name == found->gr_name) {
            id = found->gr_gid;
            break;
        }
    }
    std::fclose(db);
    return id;
}

Result<Field> checkAccount(std::string_view key, const yaml::Value& v, FieldType type,
                           bool lookUp) {
    const char* what = type == FieldType::user ? "user" : "group";
    std::optional<unsigned long> id;
    if (v.is<std::string>()) {
        const std::string& name = v.as<std::string>();
        id = decimal(name);
        if (!id && !lookUp)
            return Field{name};
        if (!id)
            id = type == FieldType::user ? userID(name) : groupID(name);
        if (!id)
            return fieldError(key, std::string("names no ") + what + " of this machine: \"" + name +
                                       "\"");
    } else if (v.is<std::int64_t>() || v.is<std::uint64_t>()) {
        id = nonNegative(v);
    } else {
        return fieldError(key, std::string("must be a ") + what + " name or number, not " +
                                   describeValue(v));
    }
    if (!id || *id > maxAccountID)
        return fieldError(key, std::string("is not a valid ") + what + " number");
    return Field{std::to_string(*id), *id};
}

} // namespace

const char* describeValue(const yaml::Value& v) {
    static constexpr const char* names[] = {"null",       "a boolean", "an integer",
                                            "an integer", "a number",  "a timestamp",
                                            "text",       "a list",    "a mapping"};
    return names[v.v.index()];
}

// Written digit by digit: every action formats its mode, and printf's machinery would be the
// largest code a short run touches.
std::string modeText(unsigned long mode) {
    std::string text(4, '0');
    mode &= 07777;
    for (std::size_t i = text.size(); i-- > 0; mode >>= 3)
        text[i] = static_cast<char>('0' + (mode & 7));
    return text;
}

int readRest(int fd, std::string& out) {
    std::size_t used = out.size();
    for (;;) {
        if (out.size() - used < 512)
            out.resize(std::max<std::size_t>(4096, out.size() * 2));
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
        } else if (n == 0) {
            out.resize(used);
            return 0;
        } else if (errno != EINTR) {
            int err = errno;
            out.resize(used);
            return err;
        }
    }
}

void say(std::string line) {
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

Result<Document> loadDocument(const char* path) {
    if (path == nullptr || *path == '\0')
        return Error{"no document given (MORL_DOCUMENT is empty)"};
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error{std::string("cannot open document ") + path + ": " +
                     morl::errnoMessage(errno)};
    std::string text;
    int err = readRest(fd, text);
    ::close(fd);
    if (err != 0)
        return Error{std::string("cannot read document ") + path + ": " + morl::errnoMessage(err)};
    DocumentReader reader(text);
    Result<std::optional<Document>> doc = reader.read();
    if (!doc)
        return Error{"cannot read document " + std::string(path) + ": " + doc.error().text};
    if (!doc.value())
        return Error{"document " + std::string(path) + " is empty"};
    return std::move(*doc.value());
}

const yaml::Value* findField(const Document& doc, std::string_view key) {
    if (!doc.Raw)
        return nullptr;
    for (const auto& [k, v] : *doc.Raw)
        if (k.is<std::string>() && k.as<std::string>() == key)
            return v.is<yaml::Null>() ? nullptr : &v;
    return nullptr;
}

Result<Field> checkScalar(std::string_view key, const yaml::Value& v, FieldType type, bool lookUp) {
    if (type == FieldType::mode)
        return checkMode(key, v);
    if (type == FieldType::user || type == FieldType::group) {
        if (v.is<std::string>() && v.as<std::string>().find('\0') != std::string::npos)
            return fieldError(key, "must not hold a NUL character");
        return checkAccount(key, v, type, lookUp);
    }
    if (!v.is<std::string>()) {
        std::string problem = std::string("must be text, not ") + describeValue(v);
        if (!v.is<yaml::Sequence>() && !v.is<yaml::Mapping>())
            problem += " (put it in quotes)";
        return fieldError(key, problem);
    }
    const std::string& text = v.as<std::string>();
    if (text.find('\0') != std::string::npos)
        return fieldError(key, "must not hold a NUL character");
    if (type == FieldType::content)
        return Field{text};
    if (text.empty())
        return fieldError(key, "must not be empty");
    if (text.find('\n') != std::string::npos)
        return fieldError(key, "must be one line");
    if (type == FieldType::path)
        return checkPath(key, text);
    if (type == FieldType::source && text.front() == '/')
        return fieldError(key,
                          "must be a path relative to the project directory, not \"" + text + "\"");
    return Field{text};
}

Result<std::optional<Field>> readField(const Document& doc, std::string_view key, FieldType type,
                                       bool optional) {
    const yaml::Value* v = findField(doc, key);
    if (v == nullptr) {
        if (optional)
            return std::optional<Field>();
        return Error{"missing field \"" + std::string(key) + "\""};
    }
    Result<Field> field = checkScalar(key, *v, type);
    if (!field)
        return field.error();
    return std::optional<Field>(std::move(field.value()));
}

} // namespace morl::entity
