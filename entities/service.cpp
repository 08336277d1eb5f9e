// The service kind: keeps a systemd unit enabled or disabled, running or stopped, and
// restarts it when its document is updated. Called by the daemon as "service <action> <id>"
// with MORL_DOCUMENT naming the document; its fields are in the table below.
//
// compare: the unit's enablement and activity match what is given. create and update make
// them match; an update that finds them matching restarts (or reloads) a running unit, so
// that a trigger from a changed configuration file restarts the service it feeds. delete
// leaves the unit as it is. A unit systemd does not know is an error.
//
// systemctl is run with a fixed argument list, the unit name after "--", never through a
// shell.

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

const std::string systemctl = "/bin/systemctl";

// What systemd accepts in a unit name; the first character may not start an option.
bool validUnitName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '-' || name.front() == '.')
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == ':' || c == '_' || c == '.' || c == '-' || c == '@' || c == '\\';
        if (!ok)
            return false;
    }
    return true;
}

const std::string_view states[] = {"running", "stopped"};
const morl::entity::FieldSpec fieldSpecs[] = {
    {.name = "name",
     .type = FieldType::text,
     .required = true,
     .summary = "the unit (\"nginx\", \"nginx.service\", \"backup.timer\")"},
    {.name = "enabled",
     .type = FieldType::boolean,
     .defaultText = "left as it is",
     .summary = "whether it starts at boot"},
    {.name = "state",
     .type = FieldType::word,
     .defaultText = "left as it is",
     .summary = "whether it runs",
     .words = states},
    {.name = "reload",
     .type = FieldType::boolean,
     .defaultText = "false",
     .summary = "true: an update reloads the unit instead of restarting it"},
};
const morl::entity::KindTable kindTable{
    "service", "a systemd unit: enabled or not, running or stopped, restarted by an update",
    fieldSpecs};

class ServiceKind : public morl::entity::Kind {
public:
    ServiceKind() : Kind(kindTable) {}

private:
    int act(std::string_view action, const morl::entity::Fields& fields) override;
    std::string name_;
    std::optional<bool> enabled_;
    std::optional<bool> running_;
    bool reload_ = false;

    ToolResult systemctlOn(const char* verb) {
        return runTool(systemctl, {"systemctl", verb, "--", name_});
    }
    int readWanted(const morl::entity::Fields& fields);
    // The unit's enablement and activity; an error printed (and nullopt) when the unit is
    // unknown or systemd cannot be asked.
    struct Seen {
        bool enabled = false;
        std::string enablement; // as systemctl is-enabled prints it
        bool active = false;
    };
    std::optional<Seen> look(int& status);
    bool matches(const Seen& seen) const {
        return (!enabled_ || *enabled_ == seen.enabled) && (!running_ || *running_ == seen.active);
    }
    int apply(bool isUpdate);
};

int ServiceKind::readWanted(const morl::entity::Fields& fields) {
    name_ = fields.text("name");
    setSubject(name_);
    if (!validUnitName(name_))
        return refuse("field \"name\" is not a systemd unit name: \"" + name_ + "\"");
    enabled_ = fields.flag("enabled");
    if (std::optional<std::string> state = fields.optionalText("state"))
        running_ = *state == "running";
    reload_ = fields.flag("reload").value_or(false);
    return exitOK;
}

std::optional<ServiceKind::Seen> ServiceKind::look(int& status) {
    status = exitChanged;
    ToolResult load = runTool(
        systemctl, {"systemctl", "show", "--property=LoadState,NeedDaemonReload", "--", name_});
    if (!load.ok()) {
        fail("cannot ask systemd: " + load.describe());
        return std::nullopt;
    }
    bool needReload = load.output.find("NeedDaemonReload=yes") != std::string::npos;
    if (load.output.find("LoadState=not-found") != std::string::npos) {
        fail("no such unit");
        return std::nullopt;
    }
    if (load.output.find("LoadState=masked") != std::string::npos) {
        fail("the unit is masked");
        return std::nullopt;
    }
    if (load.output.find("LoadState=loaded") == std::string::npos) {
        fail("the unit cannot be loaded (" + load.output + ")");
        return std::nullopt;
    }
    if (needReload) {
        // Its file changed since systemd read it: what follows must see the new one.
        ToolResult reloaded = runTool(systemctl, {"systemctl", "daemon-reload"});
        if (!reloaded.ok()) {
            fail("cannot reload systemd's units: " + reloaded.describe());
            return std::nullopt;
        }
    }
    Seen seen;
    // is-enabled and is-active tell by their status, and print the state whatever it is.
    ToolResult enabled = systemctlOn("is-enabled");
    seen.enablement = enabled.output;
    if (!enabled.problem.empty() || seen.enablement.find('\n') != std::string::npos) {
        fail("cannot tell whether it is enabled: " + enabled.describe());
        return std::nullopt;
    }
    seen.enabled = seen.enablement == "enabled" || seen.enablement == "enabled-runtime";
    ToolResult active = systemctlOn("is-active");
    if (!active.problem.empty()) {
        fail("cannot tell whether it runs: " + active.describe());
        return std::nullopt;
    }
    // A unit on its way up or being reloaded counts as running.
    seen.active =
        active.output == "active" || active.output == "activating" || active.output == "reloading";
    status = exitOK;
    return seen;
}

int ServiceKind::apply(bool isUpdate) {
    int status = exitOK;
    std::optional<Seen> seen = look(status);
    if (!seen)
        return status;
    bool changed = false;
    if (enabled_ && *enabled_ != seen->enabled) {
        // Only units with an install section can be enabled or disabled.
        if (seen->enablement != "enabled" && seen->enablement != "enabled-runtime" &&
            seen->enablement != "disabled")
            return fail("cannot be " + std::string(*enabled_ ? "enabled" : "disabled") +
                        ": systemd reports it " + seen->enablement);
        ToolResult r = systemctlOn(*enabled_ ? "enable" : "disable");
        if (!r.ok())
            return fail(std::string("cannot ") + (*enabled_ ? "enable" : "disable") +
                        " it: " + r.describe());
        report(*enabled_ ? "enabled" : "disabled");
        changed = true;
    }
    if (running_ && *running_ != seen->active) {
        ToolResult r = systemctlOn(*running_ ? "start" : "stop");
        if (!r.ok())
            return fail(std::string("cannot ") + (*running_ ? "start" : "stop") +
                        " it: " + r.describe());
        report(*running_ ? "started" : "stopped");
        changed = true;
    }
    // Nothing to bring into line: an update is a request to take a new configuration. A unit
    // that is not running is left so: restarting would start it.
    if (isUpdate && !changed && seen->active) {
        ToolResult r = systemctlOn(reload_ ? "reload" : "restart");
        if (!r.ok())
            return fail(std::string("cannot ") + (reload_ ? "reload" : "restart") +
                        " it: " + r.describe());
        report(reload_ ? "reloaded" : "restarted");
    }
    return exitOK;
}

int ServiceKind::act(std::string_view action, const morl::entity::Fields& fields) {
    if (int status = readWanted(fields))
        return status;
    if (action == "delete") {
        report("left as it is (the unit is not stopped or disabled)");
        return exitOK;
    }
    if (action == "compare") {
        int status = exitOK;
        std::optional<Seen> seen = look(status);
        if (!seen)
            return status;
        return matches(*seen) ? exitOK : exitChanged;
    }
    return apply(action == "update");
}

} // namespace

int main(int argc, char** argv) {
    ServiceKind kind;
    return morl::entity::runKind(argc, argv, kind);
}
