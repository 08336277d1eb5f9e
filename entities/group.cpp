// The group kind: keeps a group of the system's user database. Called by the daemon as
// "group <action> <id>" with MORL_DOCUMENT naming the document; its fields are in the table
// below.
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

// Turns one checked document into at most one call of a group tool. Each action first goes through
// readWanted(), which fills the members the later steps work from; compare then only looks the
// group up, while the other actions look it up and run a tool if the system differs from what is
// wanted. Success and failure alike end in the reporting helpers of Kind, which print the line and
// give the exit status that main() returns.
const morl::entity::FieldRule fieldSpecs[] = {
    {.name = "name",
     .type = FieldType::text,
     .required = true,
     .summary = "the group's name: a letter or \"_\" first, then letters, digits, \"_\", \".\" or "
                "\"-\""},
    {.name = "gid",
     .type = FieldType::integer,
     .defaultText = "chosen by groupadd",
     .summary = "the group's number; a different one is changed",
     .minimum = 0,
     .maximum = 4294967294},
    {.name = "system",
     .type = FieldType::boolean,
     .defaultText = "false",
     .summary = "true: a new group is a system group, its number from the system range"},
    morl::entity::sensitiveField,
};
const morl::entity::KindTable kindTable{"group", "a group of the system's user database",
                                        fieldSpecs};

class GroupKind : public morl::entity::Kind {
public:
    // Kind keeps a reference to the table, not a copy, so the table has to outlive this object; at
    // namespace scope it does.
    GroupKind() : Kind(kindTable) {}

private:
    std::string name_;
    // Empty when the document gives no gid: then an existing group matches whatever its number is.
    std::optional<unsigned long> gid_;
    // Read only when a group is created; an existing group is neither compared with it nor changed
    // for it.
    bool system_ = false;

    int act(std::string_view action, const morl::entity::Fields& fields) override;
    int readWanted(const morl::entity::Fields& fields);
    int apply();
    int remove();
};

int GroupKind::readWanted(const morl::entity::Fields& fields) {
    name_ = fields.text("name");
    setSubject(name_, "name");
    if (!morl::entity::validAccountName(name_))
        return refuse("field \"name\" is not a valid group name: \"" + name_ + "\"");
    gid_ = fields.number("gid");
    system_ = fields.flag("system").value_or(false);
    return exitOK;
}

// Serves create and update alike, so an update adds a missing group and a create renumbers an
// existing one. With nothing to change it prints nothing and succeeds.
int GroupKind::apply() {
    const struct group* found = ::getgrnam(name_.c_str());
    if (found == nullptr) {
        // For name "web", gid 990 and system true this becomes: groupadd --system --gid 990 --
        // web.
        std::vector<std::string> argv{"groupadd"};
        if (system_)
            argv.push_back("--system");
        if (gid_) {
            argv.push_back("--gid");
            argv.push_back(std::to_string(*gid_));
        }
        // Ends the options, so that the name can only be read as an operand.
        argv.push_back("--");
        argv.push_back(name_);
        ToolResult r = runTool("/usr/sbin/groupadd", argv);
        if (!r.ok())
            return fail("cannot create it: " + r.describe());
        // Looked up again because groupadd may have picked the number itself. If the lookup finds
        // nothing, or gid is sensitive, the report just leaves the number out.
        found = ::getgrnam(name_.c_str());
        bool shown = found != nullptr && !morl::entity::isSensitive("gid");
        report("created" + (shown ? " with gid " + std::to_string(found->gr_gid) : std::string()));
        return exitOK;
    }
    if (gid_ && found->gr_gid != *gid_) {
        // Copied to text before groupmod runs, because found points into storage that getgrnam may
        // reuse.
        std::string was = std::to_string(found->gr_gid);
        ToolResult r = runTool("/usr/sbin/groupmod",
                               {"groupmod", "--gid", std::to_string(*gid_), "--", name_});
        if (!r.ok())
            return fail("cannot change its gid: " + r.describe());
        report(morl::entity::changed("gid", was, std::to_string(*gid_)));
    }
    return exitOK;
}

int GroupKind::remove() {
    if (::getgrnam(name_.c_str()) == nullptr)
        return alreadyGone();
    ToolResult r = runTool("/usr/sbin/groupdel", {"groupdel", "--", name_});
    if (!r.ok())
        return fail("cannot remove it: " + r.describe());
    return removed();
}

int GroupKind::act(std::string_view action, const morl::entity::Fields& fields) {
    // Any status but exitOK, which is 0, ends the action before the group database is consulted.
    if (int status = readWanted(fields))
        return status;
    if (action == "delete")
        return remove();
    if (action == "compare") {
        const struct group* found = ::getgrnam(name_.c_str());
        if (found == nullptr)
            return drift("missing");
        if (gid_ && found->gr_gid != *gid_)
            return drift(
                morl::entity::differs("gid", std::to_string(found->gr_gid), std::to_string(*gid_)));
        return exitOK;
    }
    return apply();
}

} // namespace

int main(int argc, char** argv) {
    GroupKind kind;
    return morl::entity::runKind(argc, argv, kind);
}
