// The group kind: keeps a group of the system's user database. Called by the daemon as
// "group <action> <id>" with MORL_DOCUMENT naming the document.
//
//   name    the group's name
//   gid     optional number of the group
//   system  optional, true: a new group is a system group (its number from the system range)
//
// compare: the group exists, with the number given. create and update add it or change its
// number; delete removes it. Everything goes through groupadd, groupmod and groupdel with a
// fixed argument list, never by editing /etc/group and never through a shell.

#include <grp.h>

#include <optional>
#include <string>
#include <string_view>

#include "entity.h"
#include "kind.h"
#include "tool.h"

namespace {

using morl::entity::exitChanged;
using morl::entity::exitOK;
using morl::entity::FieldType;
using morl::entity::runTool;
using morl::entity::ToolResult;

class GroupKind : public morl::entity::Kind {
public:
    GroupKind() : Kind("group") {}

private:
    std::string name_;
    std::optional<unsigned long> gid_;
    bool system_ = false;

    int act(std::string_view action, const morl::Document& doc) override;
    int readWanted(const morl::Document& doc);
    int apply();
    int remove();
};

int GroupKind::readWanted(const morl::Document& doc) {
    auto name = morl::entity::readField(doc, "name", FieldType::text, false);
    if (!name)
        return refuse(name.error().text);
    name_ = name.value()->text;
    setSubject(name_);
    if (!morl::entity::validAccountName(name_))
        return refuse("field \"name\" is not a valid group name: \"" + name_ + "\"");
    auto gid = morl::entity::readID(doc, "gid");
    if (!gid)
        return refuse(gid.error().text);
    gid_ = gid.value();
    auto system = morl::entity::readFlag(doc, "system");
    if (!system)
        return refuse(system.error().text);
    system_ = system.value().value_or(false);
    return exitOK;
}

int GroupKind::apply() {
    const struct group* found = ::getgrnam(name_.c_str());
    if (found == nullptr) {
        std::vector<std::string> argv{"groupadd"};
        if (system_)
            argv.push_back("--system");
        if (gid_) {
            argv.push_back("--gid");
            argv.push_back(std::to_string(*gid_));
        }
        argv.push_back("--");
        argv.push_back(name_);
        ToolResult r = runTool("/usr/sbin/groupadd", argv);
        if (!r.ok())
            return fail("cannot create it: " + r.describe());
        found = ::getgrnam(name_.c_str());
        report("created" + (found ? " with gid " + std::to_string(found->gr_gid) : std::string()));
        return exitOK;
    }
    if (gid_ && found->gr_gid != *gid_) {
        std::string was = std::to_string(found->gr_gid);
        ToolResult r = runTool("/usr/sbin/groupmod",
                               {"groupmod", "--gid", std::to_string(*gid_), "--", name_});
        if (!r.ok())
            return fail("cannot change its gid: " + r.describe());
        report("gid changed from " + was + " to " + std::to_string(*gid_));
    }
    return exitOK;
}

int GroupKind::remove() {
    if (::getgrnam(name_.c_str()) == nullptr) {
        report("already gone");
        return exitOK;
    }
    ToolResult r = runTool("/usr/sbin/groupdel", {"groupdel", "--", name_});
    if (!r.ok())
        return fail("cannot remove it: " + r.describe());
    report("removed");
    return exitOK;
}

int GroupKind::act(std::string_view action, const morl::Document& doc) {
    if (int status = readWanted(doc))
        return status;
    if (action == "delete")
        return remove();
    if (action == "compare") {
        const struct group* found = ::getgrnam(name_.c_str());
        return found != nullptr && (!gid_ || found->gr_gid == *gid_) ? exitOK : exitChanged;
    }
    return apply();
}

} // namespace

int main(int argc, char** argv) {
    GroupKind kind;
    return morl::entity::runKind(argc, argv, kind);
}
