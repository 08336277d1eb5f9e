/*
 * Turns one entity document into checked field values and writes the lines a kind prints to
 * standard output. loadDocument reads and parses the file, findField picks a value, and readField
 * passes it through checkScalar, which gives either a Field with normalised text, plus a number
 * for modes and accounts, or an Error naming the field. Lines go out through say, which masks,
 * escapes and then writes them. Masking rests on one process-wide record that keepSensitive fills,
 * so keepSensitive has to run before the first line that could show a sensitive value.
 */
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

// highest sets the base: '7' accepts octal digits, '9' decimal ones. Empty text fails, so that ""
// is not converted to 0.
bool allDigits(std::string_view s, char highest) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > highest)
            return false;
    return true;
}

std::optional<unsigned long> decimal(std::string_view s) {
    // Ten digits hold every valid id and keep the sum below small. A longer run of digits gives
    // nullopt, so checkAccount goes on to treat it as a name.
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

// Needs text that is not empty, because front() is undefined on an empty string; checkScalar
// refuses empty text before it calls this.
Result<Field> checkPath(std::string_view key, const std::string& text) {
    if (text.front() != '/')
        return fieldError(key, "must be an absolute path, not \"" + text + "\"");
    // The size test refuses "/" itself, so an accepted path has a last component to act on.
    if (text.size() == 1 || text.back() == '/')
        return fieldError(key, "must not end with \"/\"");
    // Looks at each piece between slashes. For "/a//b" the first piece is "a", then start is 3,
    // the next slash is also at 3, and the empty piece is refused. After the last piece start is
    // one past the size, which ends the loop.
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

// Text is read as octal digits, while an integer is taken by its value: "0644" and the integer 420
// both give 420 and the text "0644".
Result<Field> checkMode(std::string_view key, const yaml::Value& v) {
    std::optional<unsigned long> mode;
    if (v.is<std::string>()) {
        const std::string& s = v.as<std::string>();
        if (allDigits(s, '7') && s.size() <= 5) {
            unsigned long n = 0;
            // For "0750" n goes 0, 7, 61, 488, which is 07750 without its top digit, that is 0750.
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
    // The digit test lets "77777" through, so the range is checked here for text and integers
    // alike. A negative integer arrives as an empty mode.
    if (!mode || *mode > 07777) {
        // Only text and the two integer types get this far, so the last branch can rely on an
        // unsigned integer.
        std::string shown = v.is<std::string>()    ? "\"" + v.as<std::string>() + "\""
                            : v.is<std::int64_t>() ? std::to_string(v.as<std::int64_t>())
                                                   : std::to_string(v.as<std::uint64_t>());
        return fieldError(key, "must be permission bits written in octal such as \"0644\", not " +
                                   shown);
    }
    // The text is rebuilt from the number, so "750" and "00750" both come out as "0750".
    return Field{modeText(*mode), *mode};
}

// Looks names up in the local account files /etc/passwd and /etc/group, without the name
// service switch: the file kind is linked statically, and a statically linked program cannot
// load the switch's modules safely. morl-field does the same, so that both agree. findEntry
// gives the first entry of an account file that match takes, as match gives it.
template <class Entry, class Next, class Match>
auto findEntry(const char* file, Next next, Match match) -> decltype(match(Entry{})) {
    // The "e" closes the file on exec, so a program started later does not inherit it. A file that
    // cannot be opened gives the same nullopt as an entry that is not found.
    FILE* db = std::fopen(file, "re");
    if (db == nullptr)
        return std::nullopt;
    Entry entry{};
    Entry* found = nullptr;
    // The strings of an entry point into this buffer and are overwritten by the next read, so
    // match must return a copy of what it wants to keep.
    char buffer[16384];
    decltype(match(Entry{})) result;
    // Stops at the first match, or when next returns nonzero, as it does at the end of the file.
    while (!result && next(db, &entry, buffer, sizeof buffer, &found) == 0)
        result = match(*found);
    std::fclose(db);
    return result;
}

std::optional<unsigned long> userID(const std::string& name) {
    return findEntry<passwd>("/etc/passwd", ::fgetpwent_r, [&](const passwd& pw) {
        return name == pw.pw_name ? std::optional<unsigned long>(pw.pw_uid) : std::nullopt;
    });
}

std::optional<unsigned long> groupID(const std::string& name) {
    return findEntry<group>("/etc/group", ::fgetgrent_r, [&](const group& gr) {
        return name == gr.gr_name ? std::optional<unsigned long>(gr.gr_gid) : std::nullopt;
    });
}

// Gives the id as number and as text, so a name found in the account file comes back as its
// number. With lookUp false a name is returned unresolved, as text alone.
Result<Field> checkAccount(std::string_view key, const yaml::Value& v, FieldType type,
                           bool lookUp) {
    const char* what = type == FieldType::user ? "user" : "group";
    std::optional<unsigned long> id;
    if (v.is<std::string>()) {
        const std::string& name = v.as<std::string>();
        // Digits are tried first, so an account whose name is all digits is taken as that id and
        // not looked up.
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
    // id is empty here for a negative integer. 4294967295 is refused because chown would read it
    // as "no change".
    if (!id || *id > maxAccountID)
        return fieldError(key, std::string("is not a valid ") + what + " number");
    return Field{std::to_string(*id), *id};
}

} // namespace

// The list follows the order of the alternatives in the variant of yaml::Value, with two integer
// entries for the signed and unsigned types. An alternative added or moved there needs the same
// change here, or the wrong name is given or the index runs past the end.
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
    // Drops the file type bits, so a whole st_mode may be passed and the result still fits four
    // digits.
    mode &= 07777;
    // Fills from the right, three bits at a time: 0750 writes 0, 5, 7 and then 0.
    for (std::size_t i = text.size(); i-- > 0; mode >>= 3)
        text[i] = static_cast<char>('0' + (mode & 7));
    return text;
}

// Falls back to the number as text when no entry has this id, so a report line always has
// something to show. If several names share an id, the first in the file is used.
std::string userName(unsigned long uid) {
    auto name = findEntry<passwd>("/etc/passwd", ::fgetpwent_r, [&](const passwd& pw) {
        return pw.pw_uid == uid ? std::optional<std::string>(pw.pw_name) : std::nullopt;
    });
    return name.value_or(std::to_string(uid));
}

std::string groupName(unsigned long gid) {
    auto name = findEntry<group>("/etc/group", ::fgetgrent_r, [&](const group& gr) {
        return gr.gr_gid == gid ? std::optional<std::string>(gr.gr_name) : std::nullopt;
    });
    return name.value_or(std::to_string(gid));
}

namespace {

struct Sensitive {
    std::vector<std::string> fields;
    std::vector<std::string> values; // longest first, so that a longer one is hidden whole
};

// The record is made on first use and lasts as long as the process, so repeated calls to
// keepSensitive add to it.
Sensitive& sensitive() {
    static Sensitive kept;
    return kept;
}

void keepValue(const yaml::Value& v) {
    auto keep = [](std::string text) {
        // Shorter values are not kept, since masking something like "ab" would blot out unrelated
        // words. differs and changed go by the field name and leave such values out regardless.
        if (text.size() >= 4)
            sensitive().values.push_back(std::move(text));
    };
    if (v.is<std::string>()) {
        const std::string& text = v.as<std::string>();
        keep(text);
        if (text.find('\n') == std::string::npos)
            return;
        // Output is handled a line at a time, where a text of several lines would not be found
        // whole. "abcd\nefgh" is therefore kept as a whole and also as "abcd" and "efgh"; min
        // turns the npos after the last line into the end of the text.
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = std::min(text.find('\n', start), text.size());
            keep(text.substr(start, end - start));
            start = end + 1;
        }
    } else if (v.is<std::int64_t>()) {
        keep(std::to_string(v.as<std::int64_t>()));
    } else if (v.is<std::uint64_t>()) {
        keep(std::to_string(v.as<std::uint64_t>()));
    } else if (v.is<yaml::Sequence>()) {
        for (const yaml::Value& item : v.as<yaml::Sequence>())
            keepValue(item);
    } else if (v.is<yaml::Mapping>()) {
        // Only the values are kept; the keys stay readable.
        for (const auto& [key, value] : v.as<yaml::Mapping>())
            keepValue(value);
    }
}

} // namespace

// Does nothing when "sensitive" is absent or not a list, and skips entries that are not text.
void keepSensitive(const Document& doc) {
    const yaml::Value* names = findField(doc, "sensitive");
    if (names == nullptr || !names->is<yaml::Sequence>())
        return;
    for (const yaml::Value& name : names->as<yaml::Sequence>()) {
        if (!name.is<std::string>())
            continue;
        const std::string& field = name.as<std::string>();
        // The name is kept even when the document has no value for it, so isSensitive answers by
        // name alone.
        sensitive().fields.push_back(field);
        if (field == "id")
            keepValue(yaml::Value{doc.ID});
        else if (const yaml::Value* v = findField(doc, field))
            keepValue(*v);
    }
    std::vector<std::string>& values = sensitive().values;
    // With "abcd" ahead of "abcdef", hiding the shorter one first would leave "ef" in the line.
    std::sort(values.begin(), values.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

bool isSensitive(std::string_view field) {
    const std::vector<std::string>& fields = sensitive().fields;
    return std::find(fields.begin(), fields.end(), field) != fields.end();
}

bool anySensitive() {
    return !sensitive().fields.empty();
}

std::string hideSensitive(std::string line) {
    // After each replacement the search resumes behind the inserted mark, so it ends even if a
    // value also occurs in the mark.
    for (const std::string& value : sensitive().values)
        for (std::size_t at = 0; (at = line.find(value, at)) != std::string::npos;
             at += sensitiveShown.size())
            line.replace(at, value.size(), sensitiveShown);
    return line;
}

// write may take only part of the bytes, so the rest is offered again. Any error but an
// interrupted call drops what is left, and the caller is not told.
void writeOut(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Copies fd to standard output until it ends or fails, masked but not escaped as say would do. It
// holds back the unfinished last line, because a value split over two reads could not be found in
// either half. fd stays open for the caller.
void passOnHidden(int fd) {
    std::string pending;
    char chunk[4096];
    auto passOn = [](std::string_view piece) { writeOut(hideSensitive(std::string(piece))); };
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end = pending.rfind('\n');
        if (end != std::string::npos) {
            passOn(std::string_view(pending).substr(0, end + 1));
            pending.erase(0, end + 1);
        } else if (pending.size() >= 65536) {
            passOn(pending);
            pending.clear();
        }
    }
    // Passes on a last line that has no newline; if nothing is pending, nothing is written.
    passOn(pending);
}

std::string differs(std::string_view field, std::string_view is, std::string_view want) {
    std::string line(field);
    // For a sensitive field neither value enters the line, whatever its length. Otherwise it reads
    // like "mode: is 0700, want 0755".
    if (isSensitive(field))
        return line.append(": differs ").append(sensitiveShown);
    line.append(": is ").append(is).append(", want ").append(want);
    return line;
}

std::string changed(std::string_view field, std::string_view from, std::string_view to) {
    std::string line(field);
    if (isSensitive(field))
        return line.append(" changed ").append(sensitiveShown);
    line.append(" changed from ").append(from).append(" to ").append(to);
    return line;
}

// Appends to what out already holds and returns 0 or the errno of the failed read. used counts the
// real bytes, while out is kept larger as room to read into; both exits cut it back to used, so
// bytes read before a failure remain.
int readRest(int fd, std::string& out) {
    std::size_t used = out.size();
    for (;;) {
        // An empty out grows to 4096, and to 8192 once fewer than 512 bytes are free.
        if (out.size() - used < 512)
            out.resize(std::max<std::size_t>(4096, out.size() * 2));
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
        } else if (n == 0) {
            out.resize(used);
            return 0;
        } else if (errno != EINTR) {
            // Saved first, because later calls may change errno.
            int err = errno;
            out.resize(used);
            return err;
        }
    }
}

std::string escapeControl(std::string text) {
    // Newline counts as a control character, so one text stays one line; tab does not. Bytes from
    // 0x80 up pass unchanged, which keeps UTF-8 intact.
    auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
    if (std::none_of(text.begin(), text.end(), [&](char c) { return control(c); }))
        return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (!control(byte)) {
            out += c;
            continue;
        }
        out.append("\\x");
        // The two halves of the byte index the digits: 0x1b gives 1 and b, so "\x1b".
        out += "0123456789abcdef"[byte >> 4];
        out += "0123456789abcdef"[byte & 0xf];
    }
    return out;
}

void say(std::string line) {
    // Masking comes before escaping, because a value holding a control character would no longer
    // match once escaped. The newline is added last, or it would be escaped too.
    if (!sensitive().values.empty())
        line = hideSensitive(std::move(line));
    line = escapeControl(std::move(line));
    line += '\n';
    writeOut(line);
}

// Gives lines such as "directory /srv/x: kept: not empty". detail is optional for removed, unused
// for alreadyGone, and the reason for kept.
std::string removalLine(std::string_view kind, std::string_view subject, Removal outcome,
                        std::string_view detail) {
    // The words the client recognises; the package kind's prelude spells them the same.
    static constexpr std::string_view removedWord = "removed";
    static constexpr std::string_view alreadyGoneWord = "already gone";
    static constexpr std::string_view keptWord = "kept: ";
    std::string line;
    line.append(kind).append(" ").append(subject).append(": ");
    switch (outcome) {
    case Removal::removed:
        line.append(removedWord);
        if (!detail.empty())
            line.append(" (").append(detail).append(")");
        break;
    case Removal::alreadyGone:
        line.append(alreadyGoneWord);
        break;
    case Removal::kept:
        line.append(keptWord).append(detail);
        break;
    }
    return line;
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
    // Two results are told apart below: an error means the text could not be read as a document,
    // an empty optional that it holds none.
    Result<std::optional<Document>> doc = reader.read();
    if (!doc)
        return Error{"cannot read document " + std::string(path) + ": " + doc.error().text};
    if (!doc.value())
        return Error{"document " + std::string(path) + " is empty"};
    return std::move(*doc.value());
}

// A field set to null counts as missing. The pointer leads into doc and is valid only while doc is
// alive and unchanged.
const yaml::Value* findField(const Document& doc, std::string_view key) {
    if (!doc.Raw)
        return nullptr;
    for (const auto& [k, v] : *doc.Raw)
        if (k.is<std::string>() && k.as<std::string>() == key)
            return v.is<yaml::Null>() ? nullptr : &v;
    return nullptr;
}

// The order of the checks matters: content leaves before the tests for empty and multi-line text,
// and the empty test must precede the calls to front() for path and source.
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
        // Unquoted text such as 123 or true is parsed as another type, which quotes cure; for a
        // list or mapping they would not help.
        if (!v.is<yaml::Sequence>() && !v.is<yaml::Mapping>())
            problem += " (put it in quotes)";
        return fieldError(key, problem);
    }
    const std::string& text = v.as<std::string>();
    // C calls such as open stop at the first NUL and would act on a shorter name than the document
    // gives.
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

// An empty optional means an optional field is absent. A field that is present but wrong is an
// error even when optional.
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
