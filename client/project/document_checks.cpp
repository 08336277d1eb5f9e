/*
 * Checks a parsed document against the field table of its kind and appends a message for what does
 * not fit. checkDocumentFields first decides whether a table applies, and a FieldChecker then
 * walks the document's entries, the required fields and the field groups. Values are judged from
 * the parsed document, while the written YAML nodes serve mainly to place a message at the right
 * spot, so the two are followed side by side. Problems do not stop the check: they collect in the
 * caller's list, so one run can report many. Kinds that cannot be checked are gathered in
 * DocumentChecks across documents, and uncheckedNotes turns them into notes, so it belongs after
 * the last document.
 */
#include "document_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/fd.h"
#include "base/syserror.h"
#include "client/usage.h"
#include "documents/yaml/emitter.h"
#include "input_files.h"
#include "model/protocol.h"
#include "sensitive.h"

namespace morl::client {

namespace fs = std::filesystem;

namespace {

// What a value is, as messages name it.
std::string describe(const yaml::Value& v) {
    // The result ends a message after "found ", so each answer is a noun phrase that fits there.
    if (v.is<std::string>()) {
        const std::string& text = v.as<std::string>();
        if (text.empty())
            return "the empty text";
        // Long or multi-line text is not quoted, which keeps a message on one short line: 40 bytes
        // are still shown, 41 are not.
        if (text.size() > 40 || text.find('\n') != std::string::npos)
            return "text";
        return "text \"" + text + "\"";
    }
    if (v.is<bool>())
        return "a boolean";
    if (v.is<std::int64_t>() || v.is<std::uint64_t>())
        return "an integer";
    if (v.is<double>())
        return "a number";
    if (v.is<yaml::Sequence>())
        return "a list";
    if (v.is<yaml::Mapping>())
        return "a mapping";
    if (v.is<yaml::Timestamp>())
        return "a timestamp";
    // Null ends here, as does a value of a type not tested above.
    return "nothing";
}

// Quotes the names and joins them with commas, with last as the word before the final one: a, b
// and c with "or" give "a", "b" or "c". A single name gets no separator, and an empty list gives
// an empty text.
std::string quotedList(const std::vector<std::string>& names, std::string_view last) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " " + std::string(last) + " " : ", ";
        out += "\"" + names[i] + "\"";
    }
    return out;
}

// The same joining as quotedList, but without quotes and with "or" fixed: three words give "x, y
// or z".
std::string wordList(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            out += i + 1 == words.size() ? " or " : ", ";
        out += words[i];
    }
    return out;
}

// A parsed integer may be held signed or unsigned, so both types must be asked for; code that
// tests only one would refuse valid numbers.
bool isInteger(const yaml::Value& v) {
    return v.is<std::int64_t>() || v.is<std::uint64_t>();
}

// An integer value against a bound: negative, zero or positive.
int compareInteger(const yaml::Value& v, std::int64_t bound) {
    // The unsigned case must settle a negative bound before the cast: with bound -1 and value 0,
    // the cast would turn the bound into the largest 64-bit number and 0 would count as smaller.
    // Any unsigned value is above a negative bound, hence 1.
    if (v.is<std::uint64_t>()) {
        std::uint64_t n = v.as<std::uint64_t>();
        if (bound < 0 || n > static_cast<std::uint64_t>(bound))
            return 1;
        return n == static_cast<std::uint64_t>(bound) ? 0 : -1;
    }
    std::int64_t n = v.as<std::int64_t>();
    return n < bound ? -1 : n > bound ? 1 : 0;
}

// Compares against ASCII ranges, so the answer does not depend on the locale and a letter such as
// "é" is refused. "_x1" passes; "1x", "a-b" and the empty text do not.
bool isName(std::string_view text) {
    if (text.empty() || (text.front() >= '0' && text.front() <= '9'))
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

// A plain number without a leading 0, which YAML reads as decimal: "mode: 755".
bool isPlainDecimal(const WrittenValue& value) {
    // A value without a written node must be ruled out first, since the tests after it read the
    // node. Quoted text and tagged scalars are left to the other tests in mode().
    if (!value || value.node.node().kind != yaml::NodeKind::scalar ||
        value.node.node().style != yaml::ScalarStyle::plain || !value.node.tag().empty())
        return false;
    std::string_view text = value.node.text();
    // A leading 0 is left to the integer branch of mode(), so 0644 is not complained about here; a
    // sign or any other character also gives false.
    if (text.empty() || text.front() == '0')
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Checks one document against its kind's table.
class FieldChecker {
public:
    // Keeps references to the source, the files and the problem list, so all three must outlive
    // the checker. The written root is looked up once, as the starting point for finding fields
    // and the place used when a field has none.
    FieldChecker(const DocumentSource& source, const TemplateFiles& files,
                 std::vector<std::string>& problems)
        : source_(source), files_(files), problems_(problems), root_(writtenRoot(source)) {}

    void check(const Document& doc, const KindTable& table) {
        // Gathered once for all entries: the names serve both to find a near match for a misspelt
        // field and to list the valid fields when nothing is near.
        std::vector<std::string> names;
        for (const FieldRule& f : table.fields)
            names.push_back(f.name);
        // Without raw entries this loop is skipped, and given() then answers false for each name,
        // so required fields are still reported as missing.
        if (doc.Raw) {
            for (const auto& [key, value] : *doc.Raw) {
                // A key that is not text is looked up under the empty name.
                std::string name = key.is<std::string>() ? key.as<std::string>() : "";
                const FieldRule* field = table.field(name);
                if (field == nullptr) {
                    std::optional<std::string> near = closestName(name, names);
                    problem(keyOf(name), "unknown field \"" + name + "\"" +
                                             (near ? " (did you mean \"" + *near + "\"?)"
                                                   : " (the fields of " + table.kind + ": " +
                                                         wordList(names) + ")"));
                    // Without a rule there is nothing to hold the value against, so an unknown
                    // field yields this one message.
                    continue;
                }
                // A template left in place could not be expanded, which was said.
                if (!value.is<yaml::Null>() && name != "template")
                    checkValue(*field, value, valueOf(name), name);
            }
        }
        // A field written with a null value counts as missing, because given() treats null as
        // absent; the loop above skips null for the same reason, so it is not also reported as a
        // wrong type.
        for (const FieldRule& field : table.fields)
            if (field.required && !given(doc, field.name))
                problem(root_, "missing field \"" + field.name + "\"");
        // A template that could not be read stays beside what it was meant to become; that
        // was said already.
        bool templateLeft = given(doc, "template");
        for (const std::vector<std::string>& group : table.exactlyOneOf) {
            // Collects the given names in the table's order, not in the order they were written,
            // so present[1] below is the second by the table. Exactly one name is the good case
            // and matches none of the branches.
            std::vector<std::string> present;
            for (const std::string& name : group)
                if (given(doc, name))
                    present.push_back(name);
            // The group must not be empty, as its first name is read here. For a group a, b, c
            // with none given, the message reads: missing field "a" (or "b" or "c").
            if (present.empty())
                problem(root_, "missing field \"" + group.front() + "\" (or " +
                                   quotedList({group.begin() + 1, group.end()}, "or") + ")");
            else if (present.size() == 2 && !templateLeft)
                problem(valueOf(present[1]),
                        "give either " + quotedList(present, "or") + ", not both");
            else if (present.size() > 2 && !templateLeft)
                problem(valueOf(present[1]), "give only one of " + quotedList(present, "and"));
        }
        for (const std::vector<std::string>& group : table.atLeastOneOf) {
            bool any = false;
            for (const std::string& name : group)
                any = any || given(doc, name);
            if (!any)
                problem(root_, "give at least one of " + quotedList(group, "or"));
        }
    }

    // A source another user could change, whatever kind names it.
    void checkSourceOwner(const Document& doc) {
        // Values that are not text, empty paths and absolute paths are passed over without a
        // message, since judging the form of a source is the work of checkValue and sourceFile.
        // Without a project directory or trust information there is nothing to judge against.
        const yaml::Value* value = rawValue(doc, "source");
        if (value == nullptr || !value->is<std::string>() || files_.dir.empty() ||
            files_.trust == nullptr)
            return;
        const std::string& path = value->as<std::string>();
        if (path.empty() || path.front() == '/')
            return;
        if (Result<void> r = checkUnchangeable(*files_.trust, files_.dir + "/" + path, "source");
            !r)
            problem(valueOf("source"), r.error().text);
    }

private:
    const DocumentSource& source_;
    const TemplateFiles& files_;
    std::vector<std::string>& problems_;
    WrittenValue root_;

    // Puts the place of the written value in front of the text. The methods here report through
    // it, so their messages share one form.
    void problem(const WrittenValue& at, const std::string& text) {
        problems_.push_back(placeOf(source_, at) + text);
    }

    // Returns a pointer into the document's own entries, valid only while the document is left
    // unchanged, or null when the field is absent. A null value written by hand still gives a
    // pointer; given() makes that distinction.
    static const yaml::Value* rawValue(const Document& doc, std::string_view key) {
        if (!doc.Raw)
            return nullptr;
        for (const auto& [k, v] : *doc.Raw)
            if (k.is<std::string>() && k.as<std::string>() == key)
                return &v;
        return nullptr;
    }

    static bool given(const Document& doc, std::string_view key) {
        const yaml::Value* v = rawValue(doc, key);
        return v != nullptr && !v->is<yaml::Null>();
    }

    // Where a field's value stands as written; a template's content stands where the
    // template was named.
    WrittenValue valueOf(std::string_view key) const {
        // Tries the field itself, then "template" for "content", then the whole document, so a
        // message still gets a place when the field cannot be found in the written text.
        WrittenValue at = writtenMember(*source_.parser, root_, key);
        if (!at && key == "content")
            at = writtenMember(*source_.parser, root_, "template");
        return at ? at : root_;
    }

    // Points at the key rather than its value, which suits an unknown field, where the name is
    // what is wrong; falls back to the document's root.
    WrittenValue keyOf(std::string_view key) const {
        WrittenValue at = writtenKey(*source_.parser, root_, key);
        return at ? at : root_;
    }

    // Holds one value against its rule. Each case returns by itself, and the first mismatch ends
    // the check of a single value, while lists, commands and mappings go on to their remaining
    // items. The caller has already left out null values.
    void checkValue(const FieldRule& field, const yaml::Value& v, const WrittenValue& at,
                    const std::string& name) {
        // Returns nothing, so the cases can report and leave in one statement with "return
        // wrong(...)".
        auto wrong = [&](const std::string& expected) {
            problem(at, name + ": expected " + expected + ", found " + describe(v));
        };
        switch (field.type) {
        case FieldType::text:
        case FieldType::content:
            // Both types need text, but only FieldType::text goes on to oneLine: content may be
            // empty or span many lines.
            if (!v.is<std::string>())
                return wrong(field.type == FieldType::text ? "one line of text" : "text");
            if (field.type == FieldType::text)
                oneLine(v.as<std::string>(), at, name);
            return;
        case FieldType::integer:
            if (!isInteger(v))
                return wrong("an integer");
            // Both bounds are inclusive and optional. With a minimum of 1, the value 0 compares as
            // -1 and is reported, while 1 compares as 0 and passes.
            if (field.minimum && compareInteger(v, *field.minimum) < 0)
                return problem(at, name + ": " + yaml::writtenScalar(v) + " is less than " +
                                       std::to_string(*field.minimum));
            if (field.maximum && compareInteger(v, *field.maximum) > 0)
                return problem(at, name + ": " + yaml::writtenScalar(v) + " is more than " +
                                       std::to_string(*field.maximum));
            return;
        case FieldType::boolean:
            if (!v.is<bool>())
                return wrong("true or false");
            return;
        case FieldType::texts:
            if (!v.is<yaml::Sequence>())
                return wrong("a list of one-line texts");
            eachItem(v, at, name,
                     [&](const yaml::Value& item, const WrittenValue& itemAt,
                         const std::string& itemName) {
                         if (!item.is<std::string>())
                             return problem(itemAt, itemName +
                                                        ": expected one line of text, found " +
                                                        describe(item));
                         oneLine(item.as<std::string>(), itemAt, itemName);
                     });
            return;
        case FieldType::command:
            return command(v, at, name);
        case FieldType::mode:
            return mode(v, at, name);
        case FieldType::path:
            if (!v.is<std::string>())
                return wrong("an absolute path");
            return path(v.as<std::string>(), at, name);
        case FieldType::source:
            if (!v.is<std::string>())
                return wrong("the path of a file in the project directory");
            return sourceFile(v.as<std::string>(), at, name);
        case FieldType::user:
        case FieldType::group: {
            std::string what = field.type == FieldType::user ? "a user" : "a group";
            // Text is taken as a name and needs only to be one line; whether such a user or group
            // exists is not looked up. A number must not be negative, which only the signed type
            // can be.
            if (v.is<std::string>())
                return oneLine(v.as<std::string>(), at, name);
            if (!isInteger(v) || (v.is<std::int64_t>() && v.as<std::int64_t>() < 0))
                return wrong(what + " name or number");
            return;
        }
        case FieldType::word:
            if (!v.is<std::string>())
                return wrong("one of " + wordList(field.words));
            // The match is exact, including upper and lower case.
            if (std::find(field.words.begin(), field.words.end(), v.as<std::string>()) ==
                field.words.end())
                problem(at, name + ": " + v.as<std::string>() + " (expected " +
                                wordList(field.words) + ")");
            return;
        case FieldType::mapping:
            return mapping(v, at, name);
        case FieldType::other:
            return;
        }
    }

    // Reports at most one fault per text, in this order. A line feed at the very end counts too,
    // so a YAML literal block ("|"), which keeps its final line feed, is refused where one line is
    // wanted.
    void oneLine(const std::string& text, const WrittenValue& at, const std::string& name) {
        if (text.empty())
            problem(at, name + ": must not be empty");
        else if (text.find('\n') != std::string::npos)
            problem(at, name + ": must be one line");
        else if (text.find('\0') != std::string::npos)
            problem(at, name + ": must not hold a NUL character");
    }

    // Calls each with every item, its written place and a name such as "args[1]", counted from 0.
    // The value must already be known to be a sequence, because it is read as one without a test.
    template <class Each>
    void eachItem(const yaml::Value& v, const WrittenValue& at, const std::string& name,
                  Each each) {
        // The written nodes are stepped along with the parsed items. When the place is not a
        // written list, for instance because valueOf fell back to the root mapping, or when the
        // nodes run out, items are reported at the place of the whole value.
        yaml::NodeRef item = at.node.node().kind == yaml::NodeKind::sequence ? at.node.firstChild()
                                                                             : yaml::NodeRef{};
        std::size_t index = 0;
        for (const yaml::Value& entry : v.as<yaml::Sequence>()) {
            WrittenValue itemAt = item ? writtenAt(*source_.parser, item) : at;
            each(entry, itemAt, name + "[" + std::to_string(index++) + "]");
            if (item)
                item = item.next();
        }
    }

    void command(const yaml::Value& v, const WrittenValue& at, const std::string& name) {
        // The type test must come before the test for emptiness, which reads the value as a
        // sequence. An empty list is refused because it names no program.
        if (!v.is<yaml::Sequence>() || v.as<yaml::Sequence>().empty())
            return problem(at, name +
                                   ": expected a list, a program and then its arguments, "
                                   "found " +
                                   describe(v));
        bool first = true;
        eachItem(
            v, at, name,
            [&](const yaml::Value& item, const WrittenValue& itemAt, const std::string& itemName) {
                // Yields true for the first item only and clears the flag in the same step, so the
                // early returns below cannot leave it set for the next item.
                if (std::exchange(first, false)) {
                    if (!item.is<std::string>())
                        return problem(itemAt, itemName + ": expected the program, found " +
                                                   describe(item));
                    const std::string& program = item.as<std::string>();
                    oneLine(program, itemAt, itemName);
                    // "/bin/run" and "run" pass, "bin/run" is reported. The empty program is left
                    // out here because oneLine has just reported it.
                    if (!program.empty() && program.front() != '/' &&
                        program.find('/') != std::string::npos)
                        problem(itemAt, itemName + ": " + program +
                                            " is neither an absolute path nor a plain name");
                    return;
                }
                // Arguments are looser than the program: integers are accepted, and text may be
                // empty or hold line feeds.
                if (!item.is<std::string>() && !isInteger(item))
                    problem(itemAt,
                            itemName + ": expected text or an integer, found " + describe(item));
            });
    }

    void mode(const yaml::Value& v, const WrittenValue& at, const std::string& name) {
        // This must come before the integer branch. A plain 755 is parsed as the decimal number
        // 755, which is 01363 in octal and below 07777, so that branch would accept it with quite
        // different permission bits.
        if (isPlainDecimal(at)) {
            std::string digits(at.node.text());
            // The suggested spelling is padded to four digits in the usual case: 755 becomes
            // "0755", while 1755 stays as it is.
            return problem(at, name + ": " + digits + " is read as the decimal number " + digits +
                                   ", not as permission bits; write " + name + ": \"" +
                                   (digits.size() < 4 ? "0" : "") + digits + "\"");
        }
        // Prefers the text as written, since a parsed 0644 is the number 420, which the reader
        // would not recognise in a message.
        std::string shown = at.node.node().kind == yaml::NodeKind::scalar
                                ? std::string(at.node.text())
                                : yaml::writtenScalar(v);
        if (isInteger(v)) {
            // A plain 0644, or a number tagged as one: the bits YAML reads from it.
            bool fits = v.is<std::int64_t>()
                            ? v.as<std::int64_t>() >= 0 && v.as<std::int64_t>() <= 07777
                            : v.as<std::uint64_t>() <= 07777;
            if (!fits)
                problem(at, name + ": " + shown + " is not 3 or 4 octal digits");
            return;
        }
        if (!v.is<std::string>())
            return problem(at, name + ": expected permission bits such as \"0644\", found " +
                                   describe(v));
        const std::string& text = v.as<std::string>();
        // "644" and "0644" pass; "0888" fails on its digits and "0o644" on its length.
        bool octal = text.size() == 3 || text.size() == 4;
        for (char c : text)
            octal = octal && c >= '0' && c <= '7';
        if (!octal)
            problem(at, name + ": \"" + text + "\" is not 3 or 4 octal digits");
    }

    // Judges only the spelling of the path; the file system is not consulted, so a path that does
    // not exist yet is fine.
    void path(const std::string& text, const WrittenValue& at, const std::string& name) {
        if (text.empty())
            return problem(at, name + ": must not be empty");
        if (text.front() != '/')
            return problem(at, name + ": " + text + " is relative; an absolute path is needed");
        // The length test refuses "/" by itself. The trailing slash is excluded here because the
        // loop below looks at the parts between slashes.
        bool plain = text.size() > 1 && text.back() != '/' && text.find('\n') == std::string::npos;
        // Walks the parts and stops at the first bad one. In "/a//b" the parts are "a" and then an
        // empty one, which fails; in "/a/b" the last part ends at the text's end, and start then
        // moves past it and ends the loop.
        for (std::size_t start = 1; plain && start <= text.size();) {
            std::size_t slash = text.find('/', start);
            if (slash == std::string::npos)
                slash = text.size();
            std::string_view part(text.data() + start, slash - start);
            plain = !part.empty() && part != "." && part != "..";
            start = slash + 1;
        }
        if (!plain)
            problem(at, name + ": " + text +
                            " must be a plain absolute path (no \"//\", \".\" or \"..\", no "
                            "trailing \"/\")");
    }

    // A file of the project directory, opened as the file kind opens a source: beneath the
    // directory, with every link resolved inside it.
    void sourceFile(const std::string& path, const WrittenValue& at, const std::string& name) {
        // The order of the tests matters: the empty path is ruled out before its first character
        // is read, and both tests of the spelling still apply when there is no directory to look
        // in.
        const std::string& dir = files_.dir;
        if (path.empty())
            return problem(at, name + ": must not be empty");
        if (path.front() == '/')
            return problem(at, name + ": " + path + " must be relative to the project directory " +
                                   dir);
        if (dir.empty())
            return; // fmt of standard input: no directory to look in
        // O_PATH yields a handle for looking things up without opening the file for reading, so
        // the check needs no read permission on the source and does not block on a named pipe.
        Fd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root.valid())
            return problem(at, name + ": " + systemError("open", dir, errno).text);
        Fd fd = openBeneath(root.get(), path, O_PATH);
        // EXDEV is how the lookup reports a path that leaves the directory. errno must be read
        // straight after openBeneath, before another call can change it.
        if (!fd.valid() && errno == EXDEV) {
            std::string text = name + ": " + path + " leads outside the project directory " + dir;
            std::error_code ec;
            // Compares the path with its links resolved to the same path tidied as text alone; a
            // difference means a link was followed. For "../x" in a directory reached without
            // links both give the same path, so the message does not mention a link. A failure to
            // resolve merely leaves out this hint.
            fs::path real = fs::weakly_canonical(fs::path(dir) / path, ec);
            if (!ec && real != (fs::path(dir) / path).lexically_normal())
                text += " (through a symbolic link, to " + real.string() + ")";
            return problem(at, text);
        }
        if (!fd.valid() && (errno == ENOENT || errno == ENOTDIR))
            return problem(at,
                           name + ": " + path + " does not exist in the project directory " + dir);
        struct stat info {};
        // Catches the remaining failures of the lookup as well as a failed fstat; in both cases
        // errno belongs to the call that failed last.
        if (!fd.valid() || ::fstat(fd.get(), &info) != 0)
            return problem(at, name + ": " + path + ": " + errnoText(errno));
        // The file type is read from the handle already held, not by looking the path up again.
        // Directories, devices and pipes are refused.
        if (!S_ISREG(info.st_mode))
            problem(at, name + ": " + path + " is not a regular file");
    }

    // Checks key and value separately, so one entry can yield two messages. Booleans, nulls, lists
    // and nested mappings are refused as values; numbers with a fraction are allowed, unlike in a
    // command's arguments.
    void mapping(const yaml::Value& v, const WrittenValue& at, const std::string& name) {
        if (!v.is<yaml::Mapping>())
            return problem(at, name + ": expected a mapping of names to texts or numbers, found " +
                                   describe(v));
        for (const auto& [key, item] : v.as<yaml::Mapping>()) {
            // A key that is not text, such as 8080, is turned into its written form, so it can be
            // looked up and named in the message; isName then refuses it for its leading digit.
            std::string text =
                key.is<std::string>() ? key.as<std::string>() : yaml::writtenScalar(key);
            WrittenValue itemAt = writtenMember(*source_.parser, at, text);
            // Points at the key when it can be found in the written text, otherwise at the whole
            // mapping.
            if (!isName(text))
                problem(writtenKey(*source_.parser, at, text)
                            ? writtenKey(*source_.parser, at, text)
                            : at,
                        name + ": " + text +
                            " is not a name (letters, digits and \"_\", not starting with a "
                            "digit)");
            if (!item.is<std::string>() && !isInteger(item) && !item.is<double>())
                problem(itemAt ? itemAt : at,
                        name + "." + text + ": expected text or a number, found " + describe(item));
        }
    }
};

} // namespace

// Decides how far a document can be checked, then runs the check. The source check comes first
// because it needs no table, so it also covers documents whose kind is unknown, not installed or
// without a table. After it, each early return stands for one reason why there are no rules to
// apply.
void checkDocumentFields(const Document& doc, const DocumentSource& source,
                         const TemplateFiles& files, DocumentChecks& checks,
                         std::vector<std::string>& problems) {
    FieldChecker checker(source, files, problems);
    checker.checkSourceOwner(doc);
    // A kind the daemon refuses for its name is said so elsewhere; it names no table.
    if (doc.Kind.empty() || !isKindName(doc.Kind) || doc.Kind == controlNamespace ||
        doc.Kind.starts_with(std::string(controlNamespace) + "/"))
        return;
    if (!checks.kinds.installed(doc.Kind)) {
        // When unknown kinds are allowed, the kind is only remembered for a note; otherwise it is
        // a problem, and refusedKinds lets the caller tell this cause from other problems.
        if (checks.allowUnknownKinds) {
            checks.notInstalled.insert(doc.Kind);
            return;
        }
        checks.refusedKinds = true;
        WrittenValue root = writtenRoot(source);
        WrittenValue at = writtenMember(*source.parser, root, "kind");
        std::optional<std::string> near = closestName(doc.Kind, checks.kinds.names());
        problems.push_back(placeOf(source, at ? at : root) + "kind: " + doc.Kind +
                           ": no such kind is installed here" +
                           (near ? " (did you mean \"" + *near + "\"?)" : ""));
        return;
    }
    // There are three outcomes: an error, which becomes a problem; a null table, which means the
    // kind offers none and is only noted; and a table to check against. The error must be tested
    // before the value is read.
    Result<const KindTable*> table = checks.kinds.table(doc.Kind);
    if (!table) {
        problems.push_back(table.error().text);
        return;
    }
    if (table.value() == nullptr) {
        checks.unchecked.insert(doc.Kind);
        return;
    }
    checker.check(doc, *table.value());
}

// Builds one note for each entry of the three collections, in a fixed order of groups. The notes
// are returned apart from the problems, so documents that went unchecked do not count as faulty.
// checkDocumentFields fills notInstalled and unchecked, but not unmarked.
std::vector<std::string> uncheckedNotes(const DocumentChecks& checks) {
    std::vector<std::string> notes;
    for (const std::string& kind : checks.notInstalled)
        notes.push_back("note: kind " + kind +
                        " is not installed here: its documents are sent unchecked, for the "
                        "machines that have it");
    for (const std::string& kind : checks.unchecked)
        notes.push_back("note: kind " + kind +
                        " has no field table here: its documents are sent unchecked");
    for (const std::string& kind : checks.unmarked)
        notes.push_back("note: kind " + kind + " has no field \"" + std::string(sensitiveField) +
                        "\" here: secrets in its documents are sent without marking the fields "
                        "that hold them");
    return notes;
}

} // namespace morl::client
