// The file kind: keeps one regular file with the content, mode and ownership its document
// gives. Called by the daemon as "file <action> <id>" with MORL_DOCUMENT naming the document;
// its fields are in the table below.
//
// It is compiled, and linked statically, so that one action costs one process start: a job
// of hundreds of files then costs little more than starting that many trivial programs.
//
// It never follows a symbolic link that a user other than root could have placed: the parent
// directory is reached with the safe walk (safe_path.h), everything happens through its
// descriptor, the file itself is opened with O_NOFOLLOW, and a new content is written to a
// fresh file in the same directory (O_EXCL) that is then renamed over path, so readers see
// the old or the new content and never a part. A source is opened beneath the project
// directory: no absolute path, no ".." above it, no link that leads out of it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/syserror.h"
#include "entity.h"
#include "fields.h"
#include "kind.h"
#include "safe_path.h"
#include "text_diff.h"

namespace {

using morl::entity::changed;
using morl::entity::differs;
using morl::entity::exitChanged;
using morl::entity::exitOK;
using morl::entity::exitRefused;
using morl::entity::FieldType;
using morl::entity::groupName;
using morl::entity::modeText;
using morl::entity::Removal;
using morl::entity::userName;

using morl::entity::say;

const std::string_view contentOrSource[] = {"content", "source"};
const morl::entity::FieldGroup exactlyOne[] = {{contentOrSource}};
const morl::entity::FieldRule fieldSpecs[] = {
    {.name = "path",
     .type = FieldType::path,
     .required = true,
     .summary = "the file, an absolute path; its parent directory must exist"},
    {.name = "content", .type = FieldType::content, .summary = "the text the file holds"},
    {.name = "source",
     .type = FieldType::source,
     .summary = "instead of content: a file of the project directory whose bytes it holds, "
                "read when the action runs"},
    {.name = "mode",
     .type = FieldType::mode,
     .defaultText = "0644 for a new file, else left as it is",
     .summary = "permission bits, quoted octal (\"0640\")"},
    {.name = "owner",
     .type = FieldType::user,
     .defaultText = "root for a new file, else left as it is",
     .summary = "the user it belongs to, a name or a number"},
    {.name = "group",
     .type = FieldType::group,
     .defaultText = "root's for a new file, else left as it is",
     .summary = "the group it belongs to, a name or a number"},
    morl::entity::sensitiveField,
};
const morl::entity::KindTable kindTable{
    "file", "a regular file: its content, mode, owner and group", fieldSpecs, exactlyOne};

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// What the document asks for.
struct Wanted {
    std::string path;
    std::string dir;  // the parent directory
    std::string name; // the last component
    std::string content;
    std::optional<unsigned long> mode;
    std::optional<unsigned long> uid;
    std::optional<unsigned long> gid;
};

// The file as it is now, seen through the parent directory without following a link.
struct Found {
    enum { Missing, Link, Other, Regular } what = Missing;
    struct stat info {};
};

class FileKind {
public:
    explicit FileKind(std::string id) : id_(std::move(id)) {}

    int run(std::string_view action, const char* documentPath);

private:
    std::string id_;
    std::string subject_; // the path, or "(sensitive)"
    Wanted want_;
    morl::entity::Fd dir_;
    int dirFd_ = -1;
    bool comparing_ = false;

    // A refused document: nothing has been touched.
    int refuse(const std::string& text) {
        say("file " + id_ + ": error: " + text);
        return exitRefused;
    }
    // A failure on the machine, named by the path; for a compare, it could not tell.
    int fail(const std::string& text) {
        say("file " + subject_ + ": error: " + text);
        return comparing_ ? morl::entity::exitCannotTell : exitChanged;
    }
    void report(const std::string& change) { say("file " + subject_ + ": " + change); }
    // The one line a delete ends with, and success.
    int removal(morl::entity::Removal outcome, std::string_view detail = {}) {
        say(morl::entity::removalLine("file", subject_, outcome, detail));
        return exitOK;
    }

    int readWanted(const morl::Document& doc, bool forDelete);
    // Reaches the parent directory: exitOK, or the failure printed. A compare finds a missing
    // parent as a missing file.
    int openParent();
    Found look() const;
    // Whether the regular file at want_.name holds exactly want_.content; nullopt (with the
    // error printed) when it cannot be read.
    std::optional<bool> sameContent(const Found& found, int* fdOut);
    // Says how the content of the open file fd differs from the one wanted: a diff of the
    // lines, or only that it differs when it is binary, large, or the environment asks for no
    // diff (MORL_NO_DIFF=1). exitOK, or the failure printed.
    int showContent(int fd);

    int compare();
    int apply();
    int remove();
    int writeNew(const Found& found);
};

int FileKind::readWanted(const morl::Document& doc, bool forDelete) {
    auto checked = morl::entity::checkFields(
        doc, kindTable, forDelete ? morl::entity::Check::forDelete : morl::entity::Check::full);
    if (!checked)
        return refuse(checked.error().text);
    morl::entity::Fields& fields = checked.value();
    want_.path = fields.text("path");
    subject_ =
        morl::entity::isSensitive("path") ? std::string(morl::entity::sensitiveShown) : want_.path;
    std::size_t slash = want_.path.rfind('/');
    want_.dir = slash == 0 ? "/" : want_.path.substr(0, slash);
    want_.name = want_.path.substr(slash + 1);
    if (forDelete)
        return exitOK; // a delete needs nothing else, not even a source that still exists

    want_.mode = fields.number("mode");
    want_.uid = fields.number("owner");
    want_.gid = fields.number("group");
    if (morl::entity::Field* content = fields.get("content")) {
        want_.content = std::move(content->text); // a content may be large: taken, not copied
        return exitOK;
    }
    const std::string& source = fields.text("source");
    // The source is read now, when the action runs, so a changed source file is drift.
    const char* pwd = std::getenv("MORL_PWD");
    if (pwd == nullptr || pwd[0] != '/')
        return refuse("\"source\" needs the project directory, and MORL_PWD is not absolute");
    std::string full = std::string(pwd) + "/" + source;
    morl::entity::WalkError walkError;
    morl::entity::Held project = morl::entity::walkDirectory(pwd, walkError);
    if (!project.dir.valid())
        return refuse("cannot read source " + full + ": " + walkError.text);
    int fd = morl::entity::openBeneath(project.dir.get(), source, O_RDONLY | O_NONBLOCK);
    if (fd < 0 && errno == EXDEV)
        return refuse("source " + source + " leads outside the project directory " + pwd);
    if (fd < 0)
        return refuse("cannot read source " + full + ": " + morl::errnoMessage(errno));
    Descriptor guard(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return refuse("cannot read source " + full + ": not a regular file");
    if (int err = morl::entity::readRest(fd, want_.content))
        return refuse("cannot read source " + full + ": " + morl::errnoMessage(err));
    return exitOK;
}

int FileKind::openParent() {
    morl::entity::WalkError error;
    dir_ = morl::entity::walkDirectory(want_.dir, error).dir;
    dirFd_ = dir_.get();
    if (dirFd_ < 0 && error.refused)
        return fail(error.text);
    if (dirFd_ < 0 && comparing_ && error.err == ENOENT) {
        report("missing");
        return exitChanged;
    }
    if (dirFd_ < 0)
        return fail("cannot open directory " + want_.dir + ": " + morl::errnoMessage(error.err));
    return exitOK;
}

Found FileKind::look() const {
    Found found;
    if (::fstatat(dirFd_, want_.name.c_str(), &found.info, AT_SYMLINK_NOFOLLOW) != 0)
        return found; // missing (any other failure shows again when the file is opened)
    found.what = S_ISLNK(found.info.st_mode)   ? Found::Link
                 : S_ISREG(found.info.st_mode) ? Found::Regular
                                               : Found::Other;
    return found;
}

std::optional<bool> FileKind::sameContent(const Found& found, int* fdOut) {
    // O_NONBLOCK: should a FIFO be swapped in after the look, opening it must not hang.
    int fd = ::openat(dirFd_, want_.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open: " + morl::errnoMessage(errno));
        return std::nullopt;
    }
    *fdOut = fd;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != found.info.st_ino ||
        now.st_dev != found.info.st_dev) {
        fail("changed while it was being read");
        return std::nullopt;
    }
    if (static_cast<std::size_t>(now.st_size) != want_.content.size())
        return false;
    // One byte more than expected is asked for, so that a file that grew shows as different.
    std::string have(want_.content.size() + 1, '\0');
    std::size_t got = 0;
    while (got < have.size()) {
        ssize_t n = ::read(fd, have.data() + got, have.size() - got);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n == 0)
            break;
        else if (errno != EINTR) {
            fail("cannot read: " + morl::errnoMessage(errno));
            return std::nullopt;
        }
    }
    return got == want_.content.size() && have.compare(0, got, want_.content) == 0;
}

int FileKind::compare() {
    if (int status = openParent())
        return status;
    Found found = look();
    switch (found.what) {
    case Found::Missing:
        report("missing");
        return exitChanged;
    case Found::Link:
        report("is a symbolic link");
        return exitChanged;
    case Found::Other:
        report("is not a regular file");
        return exitChanged;
    case Found::Regular:
        break;
    }
    int fd = -1;
    std::optional<bool> same = sameContent(found, &fd);
    Descriptor guard(fd);
    if (!same)
        return morl::entity::exitCannotTell;
    bool drift = false;
    if (!*same) {
        if (int status = showContent(fd))
            return status;
        drift = true;
    }
    unsigned long mode = found.info.st_mode & 07777;
    if (want_.mode && *want_.mode != mode) {
        report(differs("mode", modeText(mode), modeText(*want_.mode)));
        drift = true;
    }
    if (want_.uid && *want_.uid != found.info.st_uid) {
        report(differs("owner", userName(found.info.st_uid), userName(*want_.uid)));
        drift = true;
    }
    if (want_.gid && *want_.gid != found.info.st_gid) {
        report(differs("group", groupName(found.info.st_gid), groupName(*want_.gid)));
        drift = true;
    }
    return drift ? exitChanged : exitOK;
}

int FileKind::showContent(int fd) {
    // Larger files are not read whole to show how they differ.
    constexpr std::size_t largest = 8 << 20;
    const char* noDiff = std::getenv("MORL_NO_DIFF");
    bool secret = morl::entity::isSensitive("content") || morl::entity::isSensitive("source");
    if ((noDiff != nullptr && std::string_view(noDiff) == "1") || secret ||
        want_.content.size() > largest) {
        report("content differs");
        return exitOK;
    }
    std::string have(largest + 1, '\0');
    std::size_t got = 0;
    while (got < have.size()) {
        ssize_t n = ::pread(fd, have.data() + got, have.size() - got, static_cast<off_t>(got));
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n == 0)
            break;
        else if (errno != EINTR)
            return fail("cannot read: " + morl::errnoMessage(errno));
    }
    have.resize(got);
    if (got > largest) {
        report("content differs");
        return exitOK;
    }
    if (morl::entity::looksBinary(have) || morl::entity::looksBinary(want_.content)) {
        report("content differs (binary)");
        return exitOK;
    }
    report("content differs");
    morl::entity::TextDiff diff = morl::entity::unifiedDiff(
        have, want_.content, want_.path + " (now)", want_.path + " (wanted)");
    for (std::string& line : diff.lines)
        say(std::move(line));
    if (diff.cut)
        report("the diff is cut here (200 lines and 64 KiB at most)");
    return exitOK;
}

// Writes want_.content to a fresh file beside the target and renames it over the target.
// Mode and ownership are those asked for, else those of the file it replaces, else 0644 and
// the caller's own.
int FileKind::writeNew(const Found& found) {
    bool exists = found.what == Found::Regular;
    unsigned long mode = want_.mode ? *want_.mode : exists ? found.info.st_mode & 07777 : 0644;
    std::optional<unsigned long> uid = want_.uid;
    std::optional<unsigned long> gid = want_.gid;
    if (exists && !uid)
        uid = found.info.st_uid;
    if (exists && !gid)
        gid = found.info.st_gid;

    std::string temp;
    int fd = morl::entity::createTemporary(dirFd_, want_.name, temp);
    if (fd < 0)
        return fail("cannot create a file in " + want_.dir + ": " + morl::errnoMessage(errno));
    auto abandon = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlinkat(dirFd_, temp.c_str(), 0);
        return fail(what + ": " + morl::errnoMessage(err));
    };
    std::string_view rest = want_.content;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return abandon("cannot write", n < 0 ? errno : EIO);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Ownership first: changing the owner clears the set-id bits that the mode may ask for.
    if ((uid || gid) && ::fchown(fd, uid ? static_cast<uid_t>(*uid) : static_cast<uid_t>(-1),
                                 gid ? static_cast<gid_t>(*gid) : static_cast<gid_t>(-1)) != 0)
        return abandon("cannot set owner", errno);
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
        return abandon("cannot set mode", errno);
    struct stat written {};
    if (::fstat(fd, &written) != 0)
        return abandon("cannot write", errno);
    if (::close(fd) != 0 && errno != EINTR) {
        ::unlinkat(dirFd_, temp.c_str(), 0);
        return fail("cannot write: " + morl::errnoMessage(errno));
    }
    if (int err = morl::entity::replaceWith(dirFd_, temp, want_.name, written)) {
        if (err == ESTALE)
            return fail("changed while it was being written; its temporary file was replaced");
        ::unlinkat(dirFd_, temp.c_str(), 0);
        return fail("cannot replace: " + morl::errnoMessage(err));
    }
    if (!exists) {
        report("created");
        return exitOK;
    }
    report("content changed");
    unsigned long was = found.info.st_mode & 07777;
    if (mode != was)
        report(changed("mode", modeText(was), modeText(mode)));
    if (uid && *uid != found.info.st_uid)
        report(changed("owner", userName(found.info.st_uid), userName(*uid)));
    if (gid && *gid != found.info.st_gid)
        report(changed("group", groupName(found.info.st_gid), groupName(*gid)));
    return exitOK;
}

int FileKind::apply() {
    if (int status = openParent())
        return status;
    Found found = look();
    if (found.what == Found::Link)
        return fail("is a symbolic link; refusing to follow or replace it");
    if (found.what == Found::Other)
        return fail("is not a regular file; refusing to replace it");
    if (found.what == Found::Missing)
        return writeNew(found);

    int fd = -1;
    std::optional<bool> same = sameContent(found, &fd);
    Descriptor guard(fd);
    if (!same)
        return exitChanged;
    if (!*same)
        return writeNew(found);

    // The content is right: mend ownership and mode in place, through the open descriptor.
    bool ownerWrong = want_.uid && *want_.uid != found.info.st_uid;
    bool groupWrong = want_.gid && *want_.gid != found.info.st_gid;
    if (ownerWrong || groupWrong) {
        if (::fchown(fd, ownerWrong ? static_cast<uid_t>(*want_.uid) : static_cast<uid_t>(-1),
                     groupWrong ? static_cast<gid_t>(*want_.gid) : static_cast<gid_t>(-1)) != 0)
            return fail("cannot set owner: " + morl::errnoMessage(errno));
        if (ownerWrong)
            report(changed("owner", userName(found.info.st_uid), userName(*want_.uid)));
        if (groupWrong)
            report(changed("group", groupName(found.info.st_gid), groupName(*want_.gid)));
        if (::fstat(fd, &found.info) != 0) // a changed owner may have cleared set-id bits
            return fail("cannot read its mode: " + morl::errnoMessage(errno));
    }
    unsigned long was = found.info.st_mode & 07777;
    if (want_.mode && *want_.mode != was) {
        if (::fchmod(fd, static_cast<mode_t>(*want_.mode)) != 0)
            return fail("cannot set mode: " + morl::errnoMessage(errno));
        report(changed("mode", modeText(was), modeText(*want_.mode)));
    }
    return exitOK;
}

int FileKind::remove() {
    morl::entity::WalkError error;
    dir_ = morl::entity::walkDirectory(want_.dir, error).dir;
    dirFd_ = dir_.get();
    if (dirFd_ < 0 && error.err == ENOENT)
        return removal(Removal::alreadyGone);
    if (dirFd_ < 0 && error.refused)
        return fail(error.text);
    if (dirFd_ < 0)
        return fail("cannot open directory " + want_.dir + ": " + morl::errnoMessage(error.err));
    Found found = look();
    if (found.what == Found::Missing)
        return removal(Removal::alreadyGone);
    // Not what this kind makes: someone else's, left as it is.
    if (found.what == Found::Other)
        return removal(Removal::kept, "not a regular file");
    // A symbolic link here is removed itself; what it points to is never touched.
    if (::unlinkat(dirFd_, want_.name.c_str(), 0) != 0) {
        if (errno == ENOENT)
            return removal(Removal::alreadyGone);
        return fail("cannot remove: " + morl::errnoMessage(errno));
    }
    return removal(Removal::removed);
}

int FileKind::run(std::string_view action, const char* documentPath) {
    bool isDelete = action == "delete";
    comparing_ = action == "compare";
    if (!isDelete && action != "create" && action != "update" && action != "compare")
        return refuse("unknown action \"" + std::string(action) + "\"");
    auto doc = morl::entity::loadDocument(documentPath);
    if (!doc)
        return refuse(doc.error().text);
    morl::entity::keepSensitive(doc.value());
    if (int status = readWanted(doc.value(), isDelete))
        return status;
    if (isDelete)
        return remove();
    if (action == "compare")
        return compare();
    return apply();
}

} // namespace

int main(int argc, char** argv) {
    ::umask(morl::entity::actionUmask);
    if (int status = morl::entity::answerFields(argc, argv, kindTable); status >= 0)
        return status;
    if (argc != 3) {
        say("usage: file create|update|compare|delete ID (with MORL_DOCUMENT set), or --fields");
        return exitRefused;
    }
    int status = FileKind(argv[2]).run(argv[1], std::getenv("MORL_DOCUMENT"));
    // The directory descriptor and everything else go with the process.
    return status;
}
