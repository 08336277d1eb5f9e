// The symlink kind: keeps one symbolic link pointing where its document says. Called by the
// daemon as "symlink <action> <id>" with MORL_DOCUMENT naming the document; its fields are in
// the table below.
//
// The target is compared byte for byte with what the link holds. A wrong link is replaced in
// one step: a new link under a random name beside it (created exclusively, so a name planted
// in advance is skipped), renamed over it, so the path never goes missing in between. A
// regular file or a directory at path is refused: it may hold data, and replacing it is not
// this kind's call. Delete removes the link only. The parent is reached with the safe walk
// (safe_path.h), and everything happens through its descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/syserror.h"
#include "entity.h"
#include "fields.h"
#include "kind.h"
#include "safe_path.h"

namespace {

using namespace morl::entity;

const FieldRule fieldSpecs[] = {
    {.name = "path",
     .type = FieldType::path,
     .required = true,
     .summary = "the link, an absolute path; its parent directory must exist"},
    {.name = "target",
     .type = FieldType::text,
     .required = true,
     .summary = "what the link points to, written into it as it is and compared byte for byte "
                "(it may be relative)"},
    morl::entity::sensitiveField,
};
const KindTable kindTable{"symlink", "a symbolic link, pointing where the document says",
                          fieldSpecs};

class SymlinkKind : public morl::entity::Kind {
public:
    SymlinkKind() : Kind(kindTable) {}

private:
    int act(std::string_view action, const Fields& fields) override;
    std::string path_;
    std::string target_;
    Parent parent_;

    std::string parentPath() const {
        std::string dir = path_.substr(0, path_.rfind('/'));
        return dir.empty() ? "/" : dir;
    }

    // Reaches the parent: exitOK, or a failure's status with err set (a failure other than
    // ENOENT printed).
    int walk(int& err);
    int apply();
    int compare();
    int remove();
};

int SymlinkKind::walk(int& err) {
    WalkError error;
    parent_ = walkParent(path_, error);
    err = error.err;
    if (parent_.held.dir.valid())
        return exitOK;
    if (error.refused)
        return fail(error.text);
    if (err != ENOENT)
        return fail("cannot open directory " + parentPath() + ": " + error.text);
    return exitChanged;
}

int SymlinkKind::apply() {
    int err = 0;
    if (int status = walk(err))
        return err == ENOENT ? fail("parent directory " + parentPath() + " does not exist")
                             : status;
    int dir = parent_.held.dir.get();
    const std::string& name = parent_.name;
    struct stat info {};
    if (lookAt(dir, name, info) == ENOENT) {
        if (::symlinkat(target_.c_str(), dir, name.c_str()) != 0)
            return fail("cannot create it");
        report("created, pointing to " +
               (isSensitive("target") ? std::string(sensitiveShown) : target_));
        return exitOK;
    }
    if (S_ISDIR(info.st_mode))
        return fail("is a directory; refusing to replace it");
    if (!S_ISLNK(info.st_mode))
        return fail("is not a symbolic link; refusing to replace it");
    std::string was;
    if (readLinkAt(dir, name, was) != 0)
        return fail("cannot read it: " + morl::errnoMessage(errno));
    if (was == target_)
        return exitOK;
    // rename replaces the entry itself: a link to a directory is replaced, never entered.
    std::string temp;
    int made = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = temporaryName(name);
        made = ::symlinkat(target_.c_str(), dir, temp.c_str());
        if (made == 0 || errno != EEXIST)
            break;
    }
    if (made != 0)
        return fail("cannot create a link beside it");
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        return fail("cannot replace it");
    }
    // A link swapped in under the temporary name before the rename shows here.
    std::string now;
    if (readLinkAt(dir, name, now) != 0 || now != target_)
        return fail("changed while it was being replaced");
    report(changed("target", was, target_));
    return exitOK;
}

int SymlinkKind::compare() {
    int err = 0;
    if (int status = walk(err))
        return err == ENOENT ? drift("missing") : status;
    struct stat info {};
    if (lookAt(parent_.held.dir.get(), parent_.name, info) != 0)
        return drift("missing");
    if (!S_ISLNK(info.st_mode))
        return drift("is not a symbolic link");
    std::string was;
    if (readLinkAt(parent_.held.dir.get(), parent_.name, was) != 0)
        return fail("cannot read it: " + morl::errnoMessage(errno));
    return was == target_ ? exitOK : drift(differs("target", was, target_));
}

int SymlinkKind::remove() {
    int err = 0;
    if (int status = walk(err))
        return err == ENOENT ? alreadyGone() : status;
    int dir = parent_.held.dir.get();
    struct stat info {};
    if (lookAt(dir, parent_.name, info) != 0)
        return alreadyGone();
    if (!S_ISLNK(info.st_mode))
        return kept("not a symbolic link");
    if (::unlinkat(dir, parent_.name.c_str(), 0) != 0)
        return errno == ENOENT ? alreadyGone() : fail("cannot remove it");
    return removed();
}

int SymlinkKind::act(std::string_view action, const Fields& fields) {
    path_ = fields.text("path");
    setSubject(path_, "path");
    if (action == "delete") // a delete needs the path only
        return remove();
    target_ = fields.text("target");
    return action == "compare" ? compare() : apply();
}

} // namespace

int main(int argc, char** argv) {
    SymlinkKind kind;
    return morl::entity::runKind(argc, argv, kind);
}
