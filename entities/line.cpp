// The line kind: keeps one exact line present, once, in a text file. Called by the daemon as
// "line <action> <id>" with MORL_DOCUMENT naming the document; its fields are in the table
// below. With match, the first line that matches it is replaced by the line, the other
// matching lines are removed, and the line is appended when none matches.
//
// The file keeps its other lines, in their order, and its mode and owner. Without match, a
// missing line is appended and copies beyond the first are removed; delete removes every
// copy. Every change writes the whole text to a new file under a random name beside it
// (created exclusively, never through a link), which is renamed over it, so the file is never
// seen half written and nothing planted beside it is written through. The parent is reached
// with the safe walk (safe_path.h), and a symbolic link at path is refused.
//
// A create that replaces matching lines keeps them first, in a record of its own below
// /var/lib/morl/lines (root's alone, one file per path and id, replaced whole), and the delete
// puts them back in place of the line, so that removing the document undoes what the create
// did: "PermitRootLogin yes" comes back when "PermitRootLogin no" goes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/syserror.h"
#include "entity.h"
#include "fields.h"
#include "kind.h"
#include "line_edit.h"
#include "record.h"
#include "safe_path.h"

namespace {

using namespace morl::entity;

const FieldRule fieldSpecs[] = {
    {.name = "path",
     .type = FieldType::path,
     .required = true,
     .summary = "the file, an absolute path; a missing file is made (mode 0644) with the line"},
    {.name = "line",
     .type = FieldType::text,
     .required = true,
     .summary = "the line, compared whole and byte for byte"},
    {.name = "match",
     .type = FieldType::text,
     .summary = "an extended regular expression: the first line it matches is replaced by the "
                "line, the others removed"},
    morl::entity::sensitiveField,
};
const KindTable kindTable{"line", "one exact line, present once, in a text file", fieldSpecs};

// Where a create keeps the lines it replaced, for its delete to put back.
const std::string lineRecords = "/var/lib/morl/lines";

// The record of one path and id: a name made of both (FNV-1a, 64 bits, in hex), holding both
// to check against, then the lines, each as its length in bytes, a space, the bytes and a line
// feed, so that any line is kept exactly.
std::string recordName(const std::string& path, const std::string& id) {
    std::uint64_t hash = 14695981039346656037ULL;
    auto mix = [&](std::string_view bytes) {
        for (unsigned char c : bytes) {
            hash ^= c;
            hash *= 1099511628211ULL;
        }
    };
    mix(path);
    mix(std::string_view("", 1));
    mix(id);
    std::string name(16, '0');
    for (std::size_t i = name.size(); i-- > 0; hash >>= 4)
        name[i] = "0123456789abcdef"[hash & 0xf];
    return name;
}

constexpr std::string_view recordHeader = "morl line record 1\n";

std::string recordText(const std::string& path, const std::string& id,
                       const std::vector<std::string>& lines) {
    std::string out(recordHeader);
    auto field = [&](std::string_view bytes) {
        out.append(std::to_string(bytes.size())).append(" ").append(bytes).append("\n");
    };
    field(path);
    field(id);
    out.append(std::to_string(lines.size())).append("\n");
    for (const std::string& line : lines)
        field(line);
    return out;
}

// The lines of a record made for path and id; nullopt when it is another's or not a record.
std::optional<std::vector<std::string>> recordLines(std::string_view text, const std::string& path,
                                                    const std::string& id) {
    if (text.substr(0, recordHeader.size()) != recordHeader)
        return std::nullopt;
    text.remove_prefix(recordHeader.size());
    auto number = [&](char end) -> std::optional<std::size_t> {
        std::size_t n = 0, digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 12)
            n = n * 10 + static_cast<std::size_t>(text[digits++] - '0');
        if (digits == 0 || digits >= text.size() || text[digits] != end)
            return std::nullopt;
        text.remove_prefix(digits + 1);
        return n;
    };
    auto field = [&]() -> std::optional<std::string> {
        std::optional<std::size_t> size = number(' ');
        if (!size || *size >= text.size() || text[*size] != '\n')
            return std::nullopt;
        std::string bytes(text.substr(0, *size));
        text.remove_prefix(*size + 1);
        return bytes;
    };
    std::optional<std::string> ofPath = field();
    std::optional<std::string> ofID = field();
    std::optional<std::size_t> count = number('\n');
    if (ofPath != path || ofID != id || !count)
        return std::nullopt;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < *count; ++i) {
        std::optional<std::string> line = field();
        if (!line)
            return std::nullopt;
        lines.push_back(std::move(*line));
    }
    if (!text.empty())
        return std::nullopt;
    return lines;
}

class LineKind : public morl::entity::Kind {
public:
    LineKind() : Kind(kindTable) {}

private:
    int act(std::string_view action, const Fields& fields) override;
    std::string path_;
    std::string line_;
    Pattern pattern_;
    Parent parent_;
    struct stat info_ {};
    bool exists_ = false;
    std::string text_;

    std::string parentPath() const {
        std::string dir = path_.substr(0, path_.rfind('/'));
        return dir.empty() ? "/" : dir;
    }

    int readWanted(const Fields& fields);
    // Reaches the parent and reads the file, if there is one: exitOK, or the failure printed.
    // missingParent tells a parent that does not exist, and notRegular what stands at path
    // when it is no regular file (a symbolic link is never followed); each action words them
    // its own way.
    int open(bool& missingParent, const char*& notRegular);
    int write(const std::string& text, bool keepOwner);
    // Keeps the lines that a create replaces, unless a record of this path and id is there
    // already: a record outlives a job that failed after it, and holds what was there first.
    int remember(const std::vector<std::string>& found);
    int apply(bool isCreate);
    int compare();
    int remove();
};

int LineKind::readWanted(const Fields& fields) {
    path_ = fields.text("path");
    setSubject(path_, "path");
    line_ = fields.text("line");
    if (std::optional<std::string> match = fields.optionalText("match")) {
        std::string err = pattern_.compile(*match);
        if (!err.empty())
            return refuse("field \"match\" is not an extended regular expression: " + err);
    }
    return exitOK;
}

int LineKind::open(bool& missingParent, const char*& notRegular) {
    missingParent = false;
    notRegular = nullptr;
    WalkError error;
    parent_ = walkParent(path_, error);
    if (!parent_.held.dir.valid()) {
        if (error.refused)
            return fail(error.text);
        if (error.err == ENOENT) {
            missingParent = true;
            return exitChanged;
        }
        return fail("cannot open directory " + parentPath() + ": " + error.text);
    }
    int dir = parent_.held.dir.get();
    int err = lookAt(dir, parent_.name, info_);
    if (err == ENOENT)
        return exitOK;
    if (err != 0)
        return fail("cannot read it: " + morl::errnoMessage(err));
    if (S_ISLNK(info_.st_mode) || !S_ISREG(info_.st_mode)) {
        notRegular = S_ISLNK(info_.st_mode) ? "is a symbolic link" : "is not a regular file";
        return exitChanged;
    }
    Fd fd(openSame(dir, parent_.name, O_RDONLY, info_));
    if (!fd.valid())
        return fail(errno == ESTALE || errno == ELOOP ? "changed while it was being read"
                                                      : "cannot read it");
    if (readRest(fd.get(), text_) != 0)
        return fail("cannot read it");
    exists_ = true;
    return exitOK;
}

// Writes text to a new file beside path and renames it over path: with the owner and mode of
// the file it replaces when keepOwner, else root's with mode 0644.
int LineKind::write(const std::string& text, bool keepOwner) {
    int dir = parent_.held.dir.get();
    std::string temp;
    Fd fd(createTemporary(dir, parent_.name, temp));
    if (!fd.valid())
        return fail("cannot create a file beside it");
    auto abandon = [&](const char* what) {
        ::unlinkat(dir, temp.c_str(), 0);
        return fail(what);
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return abandon("cannot write it");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Owner first: a change of owner clears set-id bits that the mode may carry.
    if (keepOwner && ::fchown(fd.get(), info_.st_uid, info_.st_gid) != 0)
        return abandon("cannot keep its owner");
    if (::fchmod(fd.get(), keepOwner ? info_.st_mode & 07777 : 0644) != 0)
        return abandon("cannot keep its mode");
    struct stat written {};
    if (::fstat(fd.get(), &written) != 0 || (::close(fd.release()) != 0 && errno != EINTR))
        return abandon("cannot write it");
    if (int err = replaceWith(dir, temp, parent_.name, written)) {
        if (err == ESTALE)
            return fail("changed while it was being written; its temporary file was replaced");
        return abandon(keepOwner ? "cannot replace it" : "cannot create it");
    }
    return exitOK;
}

int LineKind::remember(const std::vector<std::string>& found) {
    auto records = RecordDirectory::open(lineRecords, 0700, true);
    if (!records)
        return fail("cannot keep the lines it replaces: " + records.error().text);
    std::string name = recordName(path_, id());
    auto there = records.value().read(name);
    if (!there)
        return fail("cannot keep the lines it replaces: " + there.error().text);
    if (there.value() && recordLines(*there.value(), path_, id()))
        return exitOK;
    if (auto kept = records.value().write(name, recordText(path_, id(), found)); !kept)
        return fail("cannot keep the lines it replaces: " + kept.error().text);
    return exitOK;
}

int LineKind::apply(bool isCreate) {
    bool missingParent = false;
    const char* notRegular = nullptr;
    if (int status = open(missingParent, notRegular)) {
        if (missingParent)
            return fail("parent directory " + parentPath() + " does not exist");
        if (notRegular != nullptr)
            return fail(S_ISLNK(info_.st_mode) ? "is a symbolic link; refusing to follow it"
                                               : notRegular);
        return status;
    }
    if (!exists_) {
        if (int status = write(line_ + "\n", false))
            return status;
        report("created with the line");
        return exitOK;
    }
    LineEdit edit = keepLine(text_, line_, pattern_.compiled() ? &pattern_ : nullptr);
    if (!edit.changed)
        return exitOK;
    // What a create takes away is kept before the file changes, for its delete to put back.
    if (isCreate && pattern_.compiled() && edit.matching > 0)
        if (int status = remember(edit.found))
            return status;
    if (int status = write(edit.text, true))
        return status;
    std::string others = std::to_string(edit.matching - 1);
    if (edit.matching == 0)
        report("line added");
    else if (edit.firstDiffers)
        report(edit.matching == 1 ? "line replaced"
                                  : "line replaced, " + others + " other matching lines removed");
    else if (!pattern_.compiled())
        report("line was present " + std::to_string(edit.matching) + " times, now once");
    else
        report("line kept, " + others + " other matching lines removed");
    return exitOK;
}

int LineKind::compare() {
    bool missingParent = false;
    const char* notRegular = nullptr;
    if (int status = open(missingParent, notRegular)) {
        if (missingParent)
            return drift("absent (no such file)");
        if (notRegular != nullptr)
            return drift(notRegular);
        return status;
    }
    if (!exists_)
        return drift("absent (no such file)");
    LineEdit edit = keepLine(text_, line_, pattern_.compiled() ? &pattern_ : nullptr);
    if (!edit.changed)
        return exitOK;
    if (edit.matching == 0)
        return drift("absent");
    // The form found may be the secret's old value.
    if (edit.firstDiffers && (isSensitive("line") || isSensitive("match")))
        return drift("present in another form");
    if (edit.firstDiffers)
        return drift("present in another form: " + edit.found.front());
    if (!pattern_.compiled())
        return drift("present " + std::to_string(edit.matching) + " times, want once");
    return drift(std::to_string(edit.matching) + " lines match, want one");
}

int LineKind::remove() {
    bool missingParent = false;
    const char* notRegular = nullptr;
    if (int status = open(missingParent, notRegular)) {
        if (missingParent)
            return alreadyGone();
        if (notRegular != nullptr)
            return kept("not a regular file");
        return status;
    }
    auto records = RecordDirectory::open(lineRecords, 0700, false);
    if (!records)
        return fail("cannot read the lines it replaced: " + records.error().text);
    std::string name = recordName(path_, id());
    auto record = records.value().read(name);
    if (!record)
        return fail("cannot read the lines it replaced: " + record.error().text);
    std::optional<std::vector<std::string>> putBack;
    if (record.value())
        putBack = recordLines(*record.value(), path_, id());
    LineEdit edit = exists_ ? removeLine(text_, line_, putBack ? &*putBack : nullptr) : LineEdit{};
    if (edit.changed)
        if (int status = write(edit.text, true))
            return status;
    // Put back, or with no line left to put it in place of: the record has served.
    if (putBack)
        if (auto gone = records.value().remove(name); !gone)
            return fail(gone.error().text);
    if (!edit.changed)
        return alreadyGone();
    if (!putBack || putBack->empty())
        return removed();
    return removed(putBack->size() == 1
                       ? "put back the line it replaced"
                       : "put back the " + std::to_string(putBack->size()) + " lines it replaced");
}

int LineKind::act(std::string_view action, const Fields& fields) {
    if (int status = readWanted(fields))
        return status;
    if (action == "delete")
        return remove();
    if (action == "compare")
        return compare();
    return apply(action == "create");
}

} // namespace

int main(int argc, char** argv) {
    LineKind kind;
    return morl::entity::runKind(argc, argv, kind);
}
