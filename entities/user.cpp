// The user kind: keeps an account of the system's user database. Called by the daemon as
// "user <action> <id>" with MORL_DOCUMENT naming the document.
//
//   name         the login name
//   uid          optional number of the account
//   system       optional, true: a new account is a system account (number from the system
//                range, no home directory made)
//   group        optional primary group, name or number; without it a new account gets a
//                group of its own name, as useradd does
//   groups       optional list of supplementary groups: exactly these, no others
//   home         optional home directory; a new ordinary account gets it made
//   shell        optional login shell
//   comment      optional comment (the full name)
//   remove_home  optional, true: delete removes the home directory with the account
//
// compare: the account exists with every field given. create and update add it or change
// what differs (usermod, one line per change; a new home is not moved). delete removes the
// account and keeps its home unless remove_home is true. Everything goes through useradd,
// usermod and userdel with a fixed argument list, never by editing /etc/passwd and never
// through a shell.

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity.h"
#include "kind.h"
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

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

class UserKind : public morl::entity::Kind {
public:
    UserKind() : Kind("user") {}

private:
    int act(std::string_view action, const morl::Document& doc) override;
    std::string name_;
    std::optional<unsigned long> uid_;
    std::optional<unsigned long> gid_;
    std::optional<std::vector<std::string>> groups_; // sorted
    std::optional<std::string> home_;
    std::optional<std::string> shell_;
    std::optional<std::string> comment_;
    bool system_ = false;
    bool removeHome_ = false;

    int readWanted(const morl::Document& doc, bool forDelete);
    bool matches(const Account& a) const {
        return (!uid_ || a.uid == *uid_) && (!gid_ || a.gid == *gid_) &&
               (!groups_ || a.groups == *groups_) && (!home_ || a.home == *home_) &&
               (!shell_ || a.shell == *shell_) && (!comment_ || a.comment == *comment_);
    }
    int create();
    int update(const Account& a);
    int remove();
};

int UserKind::readWanted(const morl::Document& doc, bool forDelete) {
    using morl::entity::readField;
    auto name = readField(doc, "name", FieldType::text, false);
    if (!name)
        return refuse(name.error().text);
    name_ = name.value()->text;
    setSubject(name_);
    if (!morl::entity::validAccountName(name_))
        return refuse("field \"name\" is not a valid user name: \"" + name_ + "\"");
    auto removeHome = morl::entity::readFlag(doc, "remove_home");
    if (!removeHome)
        return refuse(removeHome.error().text);
    removeHome_ = removeHome.value().value_or(false);
    if (forDelete)
        return exitOK; // its groups may be gone already

    auto uid = morl::entity::readID(doc, "uid");
    if (!uid)
        return refuse(uid.error().text);
    uid_ = uid.value();
    auto system = morl::entity::readFlag(doc, "system");
    if (!system)
        return refuse(system.error().text);
    system_ = system.value().value_or(false);
    auto group = readField(doc, "group", FieldType::group, true);
    if (!group)
        return refuse(group.error().text);
    if (group.value())
        gid_ = group.value()->number;
    struct {
        const char* key;
        FieldType type;
        std::optional<std::string>* into;
    } texts[] = {{"home", FieldType::path, &home_},
                 {"shell", FieldType::path, &shell_},
                 {"comment", FieldType::text, &comment_}};
    for (auto& t : texts) {
        auto f = readField(doc, t.key, t.type, true);
        if (!f)
            return refuse(f.error().text);
        if (f.value())
            *t.into = f.value()->text;
    }
    // The fields of the user database are separated by ":"; a comment with one would spill.
    if (comment_ && comment_->find(':') != std::string::npos)
        return refuse("field \"comment\" must not hold \":\"");
    if (const morl::yaml::Value* v = morl::entity::findField(doc, "groups")) {
        if (!v->is<morl::yaml::Sequence>())
            return refuse("field \"groups\" must be a list of group names");
        std::vector<std::string> list;
        for (const morl::yaml::Value& g : v->as<morl::yaml::Sequence>()) {
            if (!g.is<std::string>() || !morl::entity::validAccountName(g.as<std::string>()))
                return refuse("field \"groups\" must be a list of group names");
            list.push_back(g.as<std::string>());
        }
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        groups_ = std::move(list);
    }
    return exitOK;
}

int UserKind::create() {
    std::vector<std::string> argv{"useradd"};
    // A system account gets no home made; an ordinary one gets its home with the skeleton.
    argv.push_back(system_ ? "--system" : "--create-home");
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
    if (home_) {
        argv.push_back("--home-dir");
        argv.push_back(*home_);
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
    report("created" + (made ? " with uid " + std::to_string(made->uid) : std::string()));
    return exitOK;
}

int UserKind::update(const Account& a) {
    // One usermod per field, so that each change is reported as it is made.
    auto change = [&](const char* option, const std::string& value, const std::string& line) {
        ToolResult r = runTool("/usr/sbin/usermod", {"usermod", option, value, "--", name_});
        if (!r.ok())
            return fail("cannot change " + std::string(option + 2) + ": " + r.describe());
        report(line);
        return exitOK;
    };
    int status = exitOK;
    if (uid_ && a.uid != *uid_)
        status =
            change("--uid", std::to_string(*uid_),
                   "uid changed from " + std::to_string(a.uid) + " to " + std::to_string(*uid_));
    if (!status && gid_ && a.gid != *gid_)
        status =
            change("--gid", std::to_string(*gid_),
                   "group changed from " + std::to_string(a.gid) + " to " + std::to_string(*gid_));
    if (!status && groups_ && a.groups != *groups_)
        status = change("--groups", joined(*groups_),
                        "groups changed from \"" + joined(a.groups) + "\" to \"" +
                            joined(*groups_) + "\"");
    if (!status && home_ && a.home != *home_)
        status = change("--home", *home_, "home changed from " + a.home + " to " + *home_);
    if (!status && shell_ && a.shell != *shell_)
        status = change("--shell", *shell_, "shell changed from " + a.shell + " to " + *shell_);
    if (!status && comment_ && a.comment != *comment_)
        status = change("--comment", *comment_, "comment changed to \"" + *comment_ + "\"");
    return status;
}

int UserKind::remove() {
    std::optional<Account> found = findAccount(name_);
    if (!found) {
        report("already gone");
        return exitOK;
    }
    std::vector<std::string> argv{"userdel"};
    if (removeHome_)
        argv.push_back("--remove");
    argv.push_back("--");
    argv.push_back(name_);
    ToolResult r = runTool("/usr/sbin/userdel", argv);
    // userdel exits 12 when the account went but its home could not be removed.
    if (!r.ok())
        return fail("cannot remove it: " + r.describe());
    report(removeHome_ ? "removed with its home " + found->home
                       : "removed (its home " + found->home + " is kept)");
    return exitOK;
}

int UserKind::act(std::string_view action, const morl::Document& doc) {
    if (int status = readWanted(doc, action == "delete"))
        return status;
    if (action == "delete")
        return remove();
    std::optional<Account> found = findAccount(name_);
    if (action == "compare")
        return found && matches(*found) ? exitOK : exitChanged;
    return found ? update(*found) : create();
}

} // namespace

int main(int argc, char** argv) {
    UserKind kind;
    return morl::entity::runKind(argc, argv, kind);
}
