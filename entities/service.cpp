// The service kind: keeps a systemd unit enabled or disabled, running or stopped, and
// restarts it when its document is updated. Called by the daemon as "service <action> <id>"
// with MORL_DOCUMENT naming the document; its fields are in the table below.
//
// compare: the unit's enablement and activity match what is given. create and update make
// them match; an update that finds them matching restarts (or reloads) a running unit, so
// that a trigger from a changed configuration file restarts the service it feeds. It does so
// once per change: not when the unit entered the active state, or this kind reloaded it, at or
// after the moment the change was made (MORL_TRIGGERED_AFTER, else MORL_JOB_STARTED), so that
// three changed files restart their service once, and a service just started is not restarted
// at once. delete undoes what the document kept: it stops a unit that the document kept
// running and disables one it kept enabled. A unit systemd does not know is an error, except
// to delete.
//
// systemctl is run with a fixed argument list, the unit name after "--", never through a
// shell.

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "entity.h"
#include "kind.h"
#include "record.h"
#include "tool.h"

namespace {

using morl::entity::exitChanged;
using morl::entity::exitOK;
using morl::entity::FieldType;
using morl::entity::runTool;
using morl::entity::ToolResult;

const std::string systemctl = "/bin/systemctl";

// When this kind last reloaded each unit: a record per unit name holding the time in decimal
// microseconds of CLOCK_MONOTONIC. The clock starts again at boot, and so does /run.
const std::string reloadRecords = "/run/morl-service";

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

// A decimal count of microseconds, or nullopt for anything else.
std::optional<std::uint64_t> microseconds(std::string_view text) {
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::uint64_t monotonicNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// The moment of the change an update answers, in microseconds of CLOCK_MONOTONIC: for a
// triggered update, when the last action that collected its trigger ended
// (MORL_TRIGGERED_AFTER), else when the job began (MORL_JOB_STARTED). nullopt when the daemon
// tells neither: the update then restarts as it always did.
std::optional<std::uint64_t> changedAt() {
    for (const char* name : {"MORL_TRIGGERED_AFTER", "MORL_JOB_STARTED"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return microseconds(value);
    }
    return std::nullopt;
}

// The value of property in the output of "systemctl show", or empty.
std::string property(const std::string& shown, std::string_view name) {
    std::size_t start = 0;
    while (start < shown.size()) {
        std::size_t end = shown.find('\n', start);
        if (end == std::string::npos)
            end = shown.size();
        std::string_view line(shown.data() + start, end - start);
        if (line.size() > name.size() && line.substr(0, name.size()) == name &&
            line[name.size()] == '=')
            return std::string(line.substr(name.size() + 1));
        start = end + 1;
    }
    return {};
}

const std::string_view states[] = {"running", "stopped"};
const morl::entity::FieldRule fieldSpecs[] = {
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
    morl::entity::sensitiveField,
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
    // The unit as systemd sees it.
    struct Seen {
        std::string loadState;
        bool enabled = false;
        std::string enablement; // as systemctl is-enabled prints it
        bool active = false;
        std::string activity;          // as systemctl is-active prints it
        std::uint64_t activeEnter = 0; // ActiveEnterTimestampMonotonic: 0 when never
    };
    // nullopt with the failure printed when systemd cannot be asked. With reload, a unit file
    // that changed since systemd read it is read again first (a compare changes nothing).
    std::optional<Seen> look(bool reload, int& status);
    // The same, for a unit that must be loaded: an unknown or masked one is a failure.
    std::optional<Seen> lookLoaded(bool reload, int& status);
    int compare();
    int apply(bool isUpdate);
    // An update that finds the unit as it should be: restart or reload it, unless that
    // happened after the change the update answers.
    int restart(const Seen& seen);
    int remove();
};

int ServiceKind::readWanted(const morl::entity::Fields& fields) {
    name_ = fields.text("name");
    setSubject(name_, "name");
    if (!validUnitName(name_))
        return refuse("field \"name\" is not a systemd unit name: \"" + name_ + "\"");
    enabled_ = fields.flag("enabled");
    if (std::optional<std::string> state = fields.optionalText("state"))
        running_ = *state == "running";
    reload_ = fields.flag("reload").value_or(false);
    return exitOK;
}

std::optional<ServiceKind::Seen> ServiceKind::look(bool reload, int& status) {
    status = exitChanged;
    ToolResult shown = runTool(systemctl, {"systemctl", "show",
                                           "--property=LoadState,NeedDaemonReload,"
                                           "ActiveEnterTimestampMonotonic",
                                           "--", name_});
    if (!shown.ok()) {
        status = fail("cannot ask systemd: " + shown.describe());
        return std::nullopt;
    }
    Seen seen;
    seen.loadState = property(shown.output, "LoadState");
    seen.activeEnter =
        microseconds(property(shown.output, "ActiveEnterTimestampMonotonic")).value_or(0);
    if (reload && property(shown.output, "NeedDaemonReload") == "yes") {
        // Its file changed since systemd read it: what follows must see the new one.
        ToolResult reloaded = runTool(systemctl, {"systemctl", "daemon-reload"});
        if (!reloaded.ok()) {
            status = fail("cannot reload systemd's units: " + reloaded.describe());
            return std::nullopt;
        }
    }
    // is-enabled and is-active tell by their status, and print the state whatever it is.
    ToolResult enabled = systemctlOn("is-enabled");
    seen.enablement = enabled.output;
    if (!enabled.problem.empty() || seen.enablement.find('\n') != std::string::npos) {
        status = fail("cannot tell whether it is enabled: " + enabled.describe());
        return std::nullopt;
    }
    seen.enabled = seen.enablement == "enabled" || seen.enablement == "enabled-runtime";
    ToolResult active = systemctlOn("is-active");
    if (!active.problem.empty()) {
        status = fail("cannot tell whether it runs: " + active.describe());
        return std::nullopt;
    }
    seen.activity = active.output;
    // A unit on its way up or being reloaded counts as running.
    seen.active =
        active.output == "active" || active.output == "activating" || active.output == "reloading";
    status = exitOK;
    return seen;
}

std::optional<ServiceKind::Seen> ServiceKind::lookLoaded(bool reload, int& status) {
    std::optional<Seen> seen = look(reload, status);
    if (!seen || seen->loadState == "loaded")
        return seen;
    if (seen->loadState == "not-found")
        status = fail("no such unit");
    else if (seen->loadState == "masked")
        status = fail("the unit is masked");
    else
        status = fail("the unit cannot be loaded (LoadState=" + seen->loadState + ")");
    return std::nullopt;
}

int ServiceKind::apply(bool isUpdate) {
    int status = exitOK;
    std::optional<Seen> seen = lookLoaded(true, status);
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
    if (isUpdate && !changed && seen->active)
        return restart(*seen);
    return exitOK;
}

int ServiceKind::restart(const Seen& seen) {
    std::optional<std::uint64_t> change = changedAt();
    if (change && seen.activeEnter >= *change) {
        report("already started after the change");
        return exitOK;
    }
    if (!reload_) {
        ToolResult r = systemctlOn("restart");
        if (!r.ok())
            return fail("cannot restart it: " + r.describe());
        report("restarted");
        return exitOK;
    }
    // A reload leaves the unit active, so systemd keeps no time of it: this kind does.
    auto records = morl::entity::RecordDirectory::open(reloadRecords, 0700, true);
    if (!records)
        return fail(records.error().text);
    if (change) {
        auto last = records.value().read(name_);
        if (!last)
            return fail(last.error().text);
        std::optional<std::uint64_t> at = last.value() ? microseconds(*last.value()) : std::nullopt;
        if (at && *at >= *change) {
            report("already reloaded after the change");
            return exitOK;
        }
    }
    ToolResult r = systemctlOn("reload");
    if (!r.ok())
        return fail("cannot reload it: " + r.describe());
    if (auto noted = records.value().write(name_, std::to_string(monotonicNow())); !noted)
        return fail("reloaded, but " + noted.error().text);
    report("reloaded");
    return exitOK;
}

int ServiceKind::compare() {
    int status = exitOK;
    std::optional<Seen> seen = look(false, status);
    if (!seen)
        return status;
    // A unit that cannot run as the document says differs from it.
    if (seen->loadState == "not-found")
        return drift("no such unit");
    if (seen->loadState != "loaded")
        return drift(seen->loadState == "masked"
                         ? "masked"
                         : "cannot be loaded (LoadState=" + seen->loadState + ")");
    if (enabled_ && *enabled_ != seen->enabled)
        status = drift(seen->enablement + ", want " + (*enabled_ ? "enabled" : "disabled"));
    if (running_ && *running_ != seen->active)
        status = drift(seen->activity + ", want " + (*running_ ? "running" : "stopped"));
    return status;
}

int ServiceKind::remove() {
    int status = exitOK;
    std::optional<Seen> seen = look(true, status);
    if (!seen)
        return status;
    // What the document kept, undone; what it left to others stays as it is.
    bool stop = running_.value_or(false) && seen->active;
    bool disable = enabled_.value_or(false) && seen->enabled;
    if (stop) {
        ToolResult r = systemctlOn("stop");
        if (!r.ok())
            return fail("cannot stop it: " + r.describe());
    }
    if (disable) {
        ToolResult r = systemctlOn("disable");
        if (!r.ok())
            return fail(std::string(stop ? "stopped, but " : "") +
                        "cannot disable it: " + r.describe());
    }
    bool leftRunning = seen->active && !stop;
    bool leftEnabled = seen->enabled && !disable;
    std::string left = leftRunning && leftEnabled ? "left running and enabled"
                       : leftRunning              ? "left running"
                       : leftEnabled              ? "left enabled"
                                                  : "";
    if (!stop && !disable)
        return left.empty() ? alreadyGone() : kept(left + ", which its document did not ask for");
    std::string done = stop && disable ? "stopped and disabled" : stop ? "stopped" : "disabled";
    return removed(left.empty() ? done : done + "; " + left);
}

int ServiceKind::act(std::string_view action, const morl::entity::Fields& fields) {
    if (int status = readWanted(fields))
        return status;
    if (action == "delete")
        return remove();
    if (action == "compare")
        return compare();
    return apply(action == "update");
}

} // namespace

int main(int argc, char** argv) {
    ServiceKind kind;
    return morl::entity::runKind(argc, argv, kind);
}
