// The directory kind: keeps one directory with its mode and ownership. Called by the daemon
// as "directory <action> <id>" with MORL_DOCUMENT naming the document; its fields are in the
// table below.
//
// It prints one line per change, "directory <path>: <change>", and nothing when nothing
// changes. The parent is reached with the safe walk (safe_path.h); the directory itself is
// opened with O_NOFOLLOW and changed through that descriptor, so a link swapped in at any
// moment is never followed. Delete removes the directory only when it is empty (it says so
// otherwise, and succeeds: the files in it are not its own).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
     .summary = "the directory, an absolute path"},
    {.name = "mode",
     .type = FieldType::mode,
     .defaultText = "0755 for a new directory, else left as it is",
     .summary = "permission bits, quoted octal (\"0750\")"},
    {.name = "owner",
     .type = FieldType::user,
     .defaultText = "root for a new directory, else left as it is",
     .summary = "the user it belongs to, a name or a number"},
    {.name = "group",
     .type = FieldType::group,
     .defaultText = "root's for a new directory, else left as it is",
     .summary = "the group it belongs to, a name or a number"},
    {.name = "parents",
     .type = FieldType::boolean,
     .defaultText = "false",
     .summary = "true: missing parent directories are made, root's with mode 0755"},
    morl::entity::sensitiveField,
};
const KindTable kindTable{"directory", "a directory: its mode, owner and group", fieldSpecs};

class DirectoryKind : public morl::entity::Kind {
public:
    DirectoryKind() : Kind(kindTable) {}

private:
    int act(std::string_view action, const Fields& fields) override;
    std::string path_;
    std::optional<unsigned long> mode_, uid_, gid_;
    bool parents_ = false;
    Parent parent_;

    void readWanted(const Fields& fields);
    // Reaches the parent; ENOENT is left to the caller, any other failure is printed.
    int walk(bool create, int& err);
    int apply();
    int compare();
    int remove();
    int mend(int fd, const struct stat& info, bool quiet);
};

void DirectoryKind::readWanted(const Fields& fields) {
    path_ = fields.text("path");
    setSubject(path_, "path");
    mode_ = fields.number("mode");
    uid_ = fields.number("owner");
    gid_ = fields.number("group");
    parents_ = fields.flag("parents").value_or(false);
}

int DirectoryKind::walk(bool create, int& err) {
    std::vector<std::string> created;
    WalkError error;
    WalkOptions options{create, &created};
    parent_ = walkParent(path_, error, options);
    for (const std::string& made : created)
        report("created parent directory " + made);
    err = error.err;
    if (parent_.held.dir.valid())
        return exitOK;
    if (error.refused)
        return fail(error.text);
    if (err == ENOENT)
        return exitChanged;
    std::string dir = path_.substr(0, path_.rfind('/'));
    return fail("cannot open directory " + (dir.empty() ? "/" : dir) + ": " + error.text);
}

// Brings ownership and mode in line through fd; reports each change unless quiet (right after
// creating it).
int DirectoryKind::mend(int fd, const struct stat& info, bool quiet) {
    bool ownerWrong = uid_ && *uid_ != info.st_uid;
    bool groupWrong = gid_ && *gid_ != info.st_gid;
    if (ownerWrong || groupWrong) {
        if (::fchown(fd, ownerWrong ? static_cast<uid_t>(*uid_) : static_cast<uid_t>(-1),
                     groupWrong ? static_cast<gid_t>(*gid_) : static_cast<gid_t>(-1)) != 0)
            return fail(ownerWrong ? "cannot set owner" : "cannot set group");
        if (ownerWrong && !quiet)
            report(changed("owner", userName(info.st_uid), userName(*uid_)));
        if (groupWrong && !quiet)
            report(changed("group", groupName(info.st_gid), groupName(*gid_)));
    }
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return fail("cannot set mode");
    unsigned long was = now.st_mode & 07777;
    // A new directory gets its mode whatever the umask of the daemon.
    unsigned long want = mode_ ? *mode_ : quiet ? 0755 : was;
    if (want != was) {
        if (::fchmod(fd, static_cast<mode_t>(want)) != 0)
            return fail("cannot set mode");
        if (!quiet)
            report(changed("mode", modeText(was), modeText(want)));
    }
    return exitOK;
}

int DirectoryKind::apply() {
    int err = 0;
    if (walk(parents_, err) != exitOK) {
        if (err != ENOENT)
            return exitChanged;
        std::string dir = path_.substr(0, path_.rfind('/'));
        return fail("parent directory " + (dir.empty() ? "/" : dir) + " does not exist");
    }
    int dir = parent_.held.dir.get();
    const std::string& name = parent_.name;
    struct stat info {};
    bool created = false;
    if (int e = lookAt(dir, name, info); e == ENOENT) {
        if (::mkdirat(dir, name.c_str(), 0700) != 0)
            return fail("cannot create it");
        created = true;
        if (lookAt(dir, name, info) != 0)
            return fail("cannot create it");
    } else if (e != 0) {
        return fail("cannot look at it: " + morl::errnoMessage(e));
    }
    if (S_ISLNK(info.st_mode))
        return fail("is a symbolic link; refusing to follow or replace it");
    if (!S_ISDIR(info.st_mode))
        return fail("is not a directory; refusing to replace it");
    // Opened without following a link: what is changed is the directory looked at, or nothing.
    Fd fd(openSame(dir, name, O_RDONLY | O_DIRECTORY, info));
    if (!fd.valid())
        return fail(errno == ELOOP || errno == ESTALE || errno == ENOTDIR
                        ? "changed while it was being set; nothing was changed"
                        : "cannot open it: " + morl::errnoMessage(errno));
    if (int status = mend(fd.get(), info, created))
        return status;
    if (created)
        report("created");
    return exitOK;
}

int DirectoryKind::compare() {
    int err = 0;
    if (int status = walk(false, err))
        return err == ENOENT ? drift("missing") : status;
    struct stat info {};
    if (lookAt(parent_.held.dir.get(), parent_.name, info) != 0)
        return drift("missing");
    if (S_ISLNK(info.st_mode))
        return drift("is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return drift("is not a directory");
    std::vector<std::string> differences;
    unsigned long mode = info.st_mode & 07777;
    if (mode_ && *mode_ != mode)
        differences.push_back(differs("mode", modeText(mode), modeText(*mode_)));
    if (uid_ && *uid_ != info.st_uid)
        differences.push_back(differs("owner", userName(info.st_uid), userName(*uid_)));
    if (gid_ && *gid_ != info.st_gid)
        differences.push_back(differs("group", groupName(info.st_gid), groupName(*gid_)));
    for (const std::string& difference : differences)
        report(difference);
    return differences.empty() ? exitOK : exitChanged;
}

int DirectoryKind::remove() {
    int err = 0;
    if (walk(false, err) != exitOK) {
        if (err != ENOENT)
            return exitChanged;
        return alreadyGone();
    }
    int dir = parent_.held.dir.get();
    struct stat info {};
    if (lookAt(dir, parent_.name, info) != 0)
        return alreadyGone();
    if (!S_ISDIR(info.st_mode))
        return kept("not a directory");
    // Removes only an empty directory, and never what a link swapped in points to.
    if (::unlinkat(dir, parent_.name.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST)
            return kept("not empty");
        if (errno == ENOENT)
            return alreadyGone();
        if (errno == ENOTDIR)
            return kept("not a directory");
        return fail("cannot remove it");
    }
    return removed();
}

int DirectoryKind::act(std::string_view action, const Fields& fields) {
    readWanted(fields);
    if (action == "delete")
        return remove();
    if (action == "compare")
        return compare();
    return apply();
}

} // namespace

int main(int argc, char** argv) {
    DirectoryKind kind;
    return morl::entity::runKind(argc, argv, kind);
}
