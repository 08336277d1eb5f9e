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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/syserror.h"
#include "entity.h"
#include "fields.h"
#include "kind.h"
#include "line_edit.h"
#include "safe_path.h"

namespace {

using namespace morl::entity;

const FieldSpec fieldSpecs[] = {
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
};
const KindTable kindTable{"line", "one exact line, present once, in a text file", fieldSpecs};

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
    // missingParent tells a parent that does not exist, which each action words its own way.
    // A compare reports a link or a file of another type as drift, not as an error.
    int open(bool& missingParent, bool comparing = false);
    int write(const std::string& text, bool keepOwner);
    int apply();
    int compare();
    int remove();
};

int LineKind::readWanted(const Fields& fields) {
    path_ = fields.text("path");
    setSubject(path_);
    line_ = fields.text("line");
    if (std::optional<std::string> match = fields.optionalText("match")) {
        std::string err = pattern_.compile(*match);
        if (!err.empty())
            return refuse("field \"match\" is not an extended regular expression: " + err);
    }
    return exitOK;
}

int LineKind::open(bool& missingParent, bool comparing) {
    missingParent = false;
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
        const char* what = S_ISLNK(info_.st_mode) ? "is a symbolic link" : "is not a regular file";
        if (!comparing)
            return fail(S_ISLNK(info_.st_mode) ? "is a symbolic link; refusing to follow it"
                                               : what);
        report(what);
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

int LineKind::apply() {
    bool missingParent = false;
    if (int status = open(missingParent))
        return missingParent ? fail("parent directory " + parentPath() + " does not exist")
                             : status;
    if (!exists_) {
        if (int status = write(line_ + "\n", false))
            return status;
        report("created with the line");
        return exitOK;
    }
    LineEdit edit = keepLine(text_, line_, pattern_.compiled() ? &pattern_ : nullptr);
    if (!edit.changed)
        return exitOK;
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
    if (int status = open(missingParent, true)) {
        if (missingParent)
            report("file missing");
        return status;
    }
    if (!exists_) {
        report("file missing");
        return exitChanged;
    }
    LineEdit edit = keepLine(text_, line_, pattern_.compiled() ? &pattern_ : nullptr);
    if (!edit.changed)
        return exitOK;
    if (edit.matching == 0)
        report("line missing");
    else if (edit.firstDiffers)
        report("the first matching line differs from the line");
    else if (!pattern_.compiled())
        report("line present " + std::to_string(edit.matching) + " times");
    else
        report(std::to_string(edit.matching) + " lines match, want one");
    return exitChanged;
}

int LineKind::remove() {
    bool missingParent = false;
    if (int status = open(missingParent)) {
        if (!missingParent)
            return status;
        report("already gone");
        return exitOK;
    }
    LineEdit edit = exists_ ? removeLine(text_, line_) : LineEdit{};
    if (!edit.changed) {
        report("already gone");
        return exitOK;
    }
    if (int status = write(edit.text, true))
        return status;
    report("line removed");
    return exitOK;
}

int LineKind::act(std::string_view action, const Fields& fields) {
    if (int status = readWanted(fields))
        return status;
    if (action == "delete")
        return remove();
    if (action == "compare")
        return compare();
    return apply();
}

} // namespace

int main(int argc, char** argv) {
    LineKind kind;
    return morl::entity::runKind(argc, argv, kind);
}
