// The user kind: keeps an account of the system's user database. Called by the daemon as
// "user <action> <id>" with MORL_DOCUMENT naming the document; its fields are in the table
// below.
//
// compare: the account exists with every field given. create and update add it or change
// what differs (usermod, one line per change; a new home is not moved). delete removes the
// account and keeps its home unless remove_home is true. Everything goes through useradd,
// usermod and userdel with a fixed argument list, never by editing /etc/passwd and never
// through a shell.
//
// The home of a new account is made by the kind, not by useradd: useradd changes the owner
// and mode of the path by name, so a user who can write the directory above it could swap the
// new home for a link and be given any file. The parent is reached with the safe walk
// (safe_path.h) and must be one that only root can change; the home is made in it with
// mkdirat, opened, filled with the skeleton of /etc/skel through descriptors while it is
// still root's alone, then given to the account with fchown and fchmod on the open directory.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/syserror.h"
#include "entity.h"
#include "kind.h"
#include "safe_path.h"
#include "tool.h"

namespace {

using morl::entity::exitChanged;
using morl::entity::exitOK;
using morl::entity::FieldType;
using morl::entity::runTool;
using morl::entity::ToolResult;

// The account as the user database has it.
struct Account {
    unsigned long uid = 0;
    unsigned long gid = 0;
    std::string home;
    std::string shell;
    std::string comment;
    std::vector<std::string> groups; // supplementary, sorted
};

std::optional<Account> findAccount(const std::string& name) {
    const struct passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr)
        return std::nullopt;
    Account a{pw->pw_uid, pw->pw_gid, pw->pw_dir, pw->pw_shell, pw->pw_gecos, {}};
    ::setgrent();
    while (const struct group* gr = ::getgrent()) {
        for (char** m = gr->gr_mem; m != nullptr && *m != nullptr; ++m)
            if (name == *m) {
                a.groups.emplace_back(gr->gr_name);
                break;
            }
    }
    ::endgrent();
    std::sort(a.groups.begin(), a.groups.end());
    a.groups.erase(std::unique(a.groups.begin(), a.groups.end()), a.groups.end());
    return a;
}

// The value of key in a file of "KEY VALUE" or "KEY=VALUE" lines (/etc/login.defs,
// useradd -D), or nullopt.
std::optional<std::string> setting(const std::string& text, std::string_view key) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            (line[key.size()] == '=' || line[key.size()] == ' ' || line[key.size()] == '\t')) {
            line.remove_prefix(key.size() + 1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
                line.remove_suffix(1);
            return std::string(line);
        }
    }
    return std::nullopt;
}

std::optional<unsigned long> octal(const std::string& text) {
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned long n = 0;
    for (char c : text) {
        if (c < '0' || c > '7')
            return std::nullopt;
        n = n * 8 + static_cast<unsigned long>(c - '0');
    }
    return n & 07777;
}

// The mode of a new home as the system's /etc/login.defs gives it: HOME_MODE, else the
// permissions its UMASK leaves, else 0700.
mode_t homeMode() {
    std::string defs;
    morl::entity::Fd fd(::open("/etc/login.defs", O_RDONLY | O_CLOEXEC));
    if (fd.valid() && morl::entity::readRest(fd.get(), defs) == 0) {
        if (auto mode = setting(defs, "HOME_MODE"); mode && octal(*mode))
            return static_cast<mode_t>(*octal(*mode) & 0777);
        if (auto mask = setting(defs, "UMASK"); mask && octal(*mask))
            return static_cast<mode_t>(0777 & ~*octal(*mask));
    }
    return 0700;
}

// Copies what the directory from holds into the directory to, through descriptors only and
// never following a link, each entry made new (O_EXCL) and given to uid and gid. 0, or the
// errno of the first failure, with its name in failed.
int copyTree(int from, int to, uid_t uid, gid_t gid, int depth, std::string& failed) {
    int listFd = ::openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (list == nullptr) {
        if (listFd >= 0)
            ::close(listFd);
        return errno;
    }
    int err = 0;
    while (const struct dirent* entry = ::readdir(list)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        failed = name;
        struct stat info {};
        if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno;
            break;
        }
        mode_t mode = info.st_mode & 0777;
        if (S_ISREG(info.st_mode)) {
            morl::entity::Fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            morl::entity::Fd out(::openat(
                to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            std::string bytes;
            if (!in.valid() || !out.valid()) {
                err = errno;
                break;
            }
            if ((err = morl::entity::readRest(in.get(), bytes)) != 0)
                break;
            for (std::size_t done = 0; done < bytes.size();) {
                ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    err = n < 0 ? errno : EIO;
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            if (err == 0 && (::fchown(out.get(), uid, gid) != 0 || ::fchmod(out.get(), mode) != 0))
                err = errno;
        } else if (S_ISDIR(info.st_mode)) {
            if (depth > 16) {
                err = ELOOP;
                break;
            }
            if (::mkdirat(to, name.c_str(), 0700) != 0) {
                err = errno;
                break;
            }
            morl::entity::Fd src(
                ::openat(from, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            morl::entity::Fd dst(
                ::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!src.valid() || !dst.valid()) {
                err = errno;
                break;
            }
            std::string inner;
            if ((err = copyTree(src.get(), dst.get(), uid, gid, depth + 1, inner)) != 0) {
                failed = name + "/" + inner;
                break;
            }
            if (::fchown(dst.get(), uid, gid) != 0 || ::fchmod(dst.get(), mode) != 0)
                err = errno;
        } else if (S_ISLNK(info.st_mode)) {
            std::string target;
            if (morl::entity::readLinkAt(from, name, target) != 0 ||
                ::symlinkat(target.c_str(), to, name.c_str()) != 0 ||
                ::fchownat(to, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
                err = errno;
        }
        if (err != 0)
            break;
    }
    ::closedir(list);
    return err;
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

// Groups as a compare shows them: "adm,sudo", or "none".
std::string listed(const std::vector<std::string>& list) {
    return list.empty() ? "none" : joined(list);
}

// A group's name as the system knows it, directory services included, or its number.
std::string groupName(unsigned long gid) {
    const struct group* gr = ::getgrgid(static_cast<gid_t>(gid));
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

const morl::entity::FieldRule fieldSpecs[] = {
    {.name = "name",
     .type = FieldType::text,
     .required = true,
     .summary = "the login name: a letter or \"_\" first, then letters, digits, \"_\", \".\" or "
                "\"-\", at most 32"},
    {.name = "uid",
     .type = FieldType::integer,
     .defaultText = "chosen by useradd",
     .summary = "the account's number",
     .minimum = 0,
     .maximum = 4294967294},
    {.name = "system",
     .type = FieldType::boolean,
     .defaultText = "false",
     .summary = "true: a new account is a system account (its number from the system range, no "
                "home made)"},
    {.name = "group",
     .type = FieldType::group,
     .defaultText = "a new group of the account's own name",
     .summary = "the primary group, a name or a number"},
    {.name = "groups",
     .type = FieldType::texts,
     .defaultText = "left as they are",
     .summary = "the supplementary groups, by name: exactly these",
     .expected = "a list of group names"},
    {.name = "home",
     .type = FieldType::path,
     .defaultText = "useradd's base directory (/home) and the name",
     .summary = "the home directory, made for a new ordinary account where only root can write; "
                "a change is recorded, not moved"},
    {.name = "shell",
     .type = FieldType::path,
     .defaultText = "useradd's",
     .summary = "the login shell"},
    {.name = "comment", .type = FieldType::text, .summary = "the full name, without \":\""},
    {.name = "remove_home",
     .type = FieldType::boolean,
     .defaultText = "false",
     .summary = "true: delete removes the home directory too"},
    morl::entity::sensitiveField,
};
const morl::entity::KindTable kindTable{"user", "an account of the system's user database",
                                        fieldSpecs};

class UserKind : public morl::entity::Kind {
public:
    UserKind() : Kind(kindTable) {}

private:
    int act(std::string_view action, const morl::entity::Fields& fields) override;
    std::string name_;
    std::optional<unsigned long> uid_;
    std::optional<unsigned long> gid_;
    std::optional<std::vector<std::string>> groups_; // sorted
    std::optional<std::string> home_;
    std::optional<std::string> shell_;
    std::optional<std::string> comment_;
    bool system_ = false;
    bool removeHome_ = false;

    int readWanted(const morl::entity::Fields& fields, bool forDelete);
    // Where a new ordinary account's home goes: its parent held, checked to be root's alone.
    // exitOK with the parent in parent (its name empty when the home is there already), or
    // the failure printed.
    int reachHome(const std::string& home, morl::entity::Parent& parent);
    // Makes the home in the held parent and gives it to the account.
    int makeHome(const std::string& home, morl::entity::Parent& parent);
    int compare(const std::optional<Account>& found);
    int create();
    int update(const Account& a);
    int remove();
};

int UserKind::readWanted(const morl::entity::Fields& fields, bool forDelete) {
    name_ = fields.text("name");
    setSubject(name_, "name");
    if (!morl::entity::validAccountName(name_))
        return refuse("field \"name\" is not a valid user name: \"" + name_ + "\"");
    removeHome_ = fields.flag("remove_home").value_or(false);
    if (forDelete)
        return exitOK; // its groups may be gone already

    uid_ = fields.number("uid");
    system_ = fields.flag("system").value_or(false);
    gid_ = fields.number("group");
    home_ = fields.optionalText("home");
    shell_ = fields.optionalText("shell");
    comment_ = fields.optionalText("comment");
    // The fields of the user database are separated by ":"; a comment with one would spill.
    if (comment_ && comment_->find(':') != std::string::npos)
        return refuse("field \"comment\" must not hold \":\"");
    if (const morl::entity::Field* groups = fields.get("groups")) {
        std::vector<std::string> list = groups->items;
        for (const std::string& g : list)
            if (!morl::entity::validAccountName(g))
                return refuse("field \"groups\" must be a list of group names");
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        groups_ = std::move(list);
    }
    return exitOK;
}

int UserKind::reachHome(const std::string& home, morl::entity::Parent& parent) {
    morl::entity::Trust rootAlone;
    morl::entity::WalkOptions options;
    options.trust = &rootAlone;
    options.createMissing = true; // as useradd made missing parents: root's, mode 0755
    std::vector<std::string> created;
    options.created = &created;
    morl::entity::WalkError error;
    parent = morl::entity::walkParent(home, error, options);
    for (const std::string& made : created)
        report("created parent directory " + made);
    if (error.refused)
        return fail("field \"home\": " + error.text);
    if (!parent.held.dir.valid())
        return fail("cannot reach the parent of its home " + home + ": " + error.text);
    struct stat info {};
    if (morl::entity::lookAt(parent.held.dir.get(), parent.name, info) == 0) {
        report("its home " + home + " is there already: left as it is");
        parent.name.clear();
    }
    return exitOK;
}

int UserKind::makeHome(const std::string& home, morl::entity::Parent& parent) {
    std::optional<Account> made = findAccount(name_);
    if (!made)
        return fail("was created, but cannot be found to give it its home");
    int dir = parent.held.dir.get();
    if (::mkdirat(dir, parent.name.c_str(), 0700) != 0)
        return fail("cannot make its home " + home + ": " + morl::errnoMessage(errno));
    morl::entity::Fd fd(
        ::openat(dir, parent.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return fail("cannot open its new home " + home + ": " + morl::errnoMessage(errno));
    uid_t uid = static_cast<uid_t>(made->uid);
    gid_t gid = static_cast<gid_t>(made->gid);
    // Filled while it is root's alone, so that nothing of the account's interferes.
    morl::entity::WalkError error;
    morl::entity::Held skel = morl::entity::walkDirectory("/etc/skel", error);
    std::string failed;
    if (skel.dir.valid()) {
        if (int err = copyTree(skel.dir.get(), fd.get(), uid, gid, 0, failed))
            return fail("cannot copy /etc/skel/" + failed +
                        " into its home: " + morl::errnoMessage(err));
    }
    mode_t mode = homeMode();
    if (::fchown(fd.get(), uid, gid) != 0 || ::fchmod(fd.get(), mode) != 0)
        return fail("cannot give it its home " + home + ": " + morl::errnoMessage(errno));
    report("home " + home + " made, mode " + morl::entity::modeText(mode));
    return exitOK;
}

int UserKind::compare(const std::optional<Account>& found) {
    if (!found)
        return drift("missing");
    using morl::entity::differs;
    int status = exitOK;
    if (uid_ && found->uid != *uid_)
        status = drift(differs("uid", std::to_string(found->uid), std::to_string(*uid_)));
    if (gid_ && found->gid != *gid_)
        status = drift(differs("group", groupName(found->gid), groupName(*gid_)));
    if (groups_ && found->groups != *groups_)
        status = drift(differs("groups", listed(found->groups), listed(*groups_)));
    if (home_ && found->home != *home_)
        status = drift(differs("home", found->home, *home_));
    if (shell_ && found->shell != *shell_)
        status = drift(differs("shell", found->shell, *shell_));
    if (comment_ && found->comment != *comment_)
        status = drift(differs("comment", "\"" + found->comment + "\"", "\"" + *comment_ + "\""));
    return status;
}

int UserKind::create() {
    std::vector<std::string> argv{"useradd"};
    // A system account gets no home made; an ordinary one gets its home, made below.
    std::optional<std::string> home = home_;
    morl::entity::Parent parent;
    if (!system_) {
        if (!home) {
            ToolResult defaults = runTool("/usr/sbin/useradd", {"useradd", "-D"});
            std::optional<std::string> base = setting(defaults.output, "HOME");
            if (!defaults.ok() || !base || base->empty() || base->front() != '/')
                return fail("cannot learn where homes go: " + defaults.describe());
            home = (base->back() == '/' ? *base : *base + "/") + name_;
        }
        if (int status = reachHome(*home, parent))
            return status;
    }
    argv.push_back(system_ ? "--system" : "--no-create-home");
    if (home) {
        argv.push_back("--home-dir");
        argv.push_back(*home);
    }
    if (uid_) {
        argv.push_back("--uid");
        argv.push_back(std::to_string(*uid_));
    }
    if (gid_) {
        argv.push_back("--gid");
        argv.push_back(std::to_string(*gid_));
    }
    if (groups_ && !groups_->empty()) {
        argv.push_back("--groups");
        argv.push_back(joined(*groups_));
    }
    if (shell_) {
        argv.push_back("--shell");
        argv.push_back(*shell_);
    }
    if (comment_) {
        argv.push_back("--comment");
        argv.push_back(*comment_);
    }
    argv.push_back("--");
    argv.push_back(name_);
    ToolResult r = runTool("/usr/sbin/useradd", argv);
    if (!r.ok())
        return fail("cannot create it: " + r.describe());
    std::optional<Account> made = findAccount(name_);
    bool shown = made && !morl::entity::isSensitive("uid");
    report("created" + (shown ? " with uid " + std::to_string(made->uid) : std::string()));
    if (!system_ && !parent.name.empty())
        return makeHome(*home, parent);
    return exitOK;
}

int UserKind::update(const Account& a) {
    // One usermod per field, so that each change is reported as it is made.
    auto change = [&](const char* field, const char* option, const std::string& value,
                      const std::string& from, const std::string& to) {
        ToolResult r = runTool("/usr/sbin/usermod", {"usermod", option, value, "--", name_});
        if (!r.ok())
            return fail("cannot change " + std::string(option + 2) + ": " + r.describe());
        report(morl::entity::changed(field, from, to));
        return exitOK;
    };
    auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    int status = exitOK;
    if (uid_ && a.uid != *uid_)
        status = change("uid", "--uid", std::to_string(*uid_), std::to_string(a.uid),
                        std::to_string(*uid_));
    if (!status && gid_ && a.gid != *gid_)
        status =
            change("group", "--gid", std::to_string(*gid_), groupName(a.gid), groupName(*gid_));
    if (!status && groups_ && a.groups != *groups_)
        status = change("groups", "--groups", joined(*groups_), quoted(joined(a.groups)),
                        quoted(joined(*groups_)));
    if (!status && home_ && a.home != *home_)
        status = change("home", "--home", *home_, a.home, *home_);
    if (!status && shell_ && a.shell != *shell_)
        status = change("shell", "--shell", *shell_, a.shell, *shell_);
    if (!status && comment_ && a.comment != *comment_)
        status = change("comment", "--comment", *comment_, quoted(a.comment), quoted(*comment_));
    return status;
}

int UserKind::remove() {
    std::optional<Account> found = findAccount(name_);
    if (!found)
        return alreadyGone();
    std::vector<std::string> argv{"userdel"};
    if (removeHome_)
        argv.push_back("--remove");
    argv.push_back("--");
    argv.push_back(name_);
    ToolResult r = runTool("/usr/sbin/userdel", argv);
    // userdel exits 12 when the account went but its home could not be removed.
    if (!r.ok())
        return fail("cannot remove it: " + r.describe());
    // A home that another document's delete already removed is not said to be kept.
    struct stat home {};
    if (!removeHome_ && ::lstat(found->home.c_str(), &home) != 0)
        return removed();
    return removed(removeHome_ ? "with its home " + found->home
                               : "its home " + found->home + " is kept");
}

int UserKind::act(std::string_view action, const morl::entity::Fields& fields) {
    if (int status = readWanted(fields, action == "delete"))
        return status;
    if (action == "delete")
        return remove();
    std::optional<Account> found = findAccount(name_);
    if (action == "compare")
        return compare(found);
    return found ? update(*found) : create();
}

} // namespace

int main(int argc, char** argv) {
    UserKind kind;
    return morl::entity::runKind(argc, argv, kind);
}
