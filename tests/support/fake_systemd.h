#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/entity_runner.h"
#include "support/temp_dir.h"

namespace morl::testing {

// A stand-in for systemctl: each unit's state in files of a scratch directory, every call
// logged. The service kind runs in a mount namespace where it is /usr/bin/systemctl and /run
// is a directory of the test's, so that the kind's own records stay there between its actions.
class FakeSystemd {
public:
    FakeSystemd() {
        scratch.write("systemctl", R"SH(#!/bin/sh
S=')SH" + scratch.path() + R"SH('
printf '%s\n' "$*" >>"$S/calls"
verb=$1
unit=
for a; do unit=$a; done
u="$S/units/$unit"
get() { cat "$u/$1" 2>/dev/null || printf '%s\n' "$2"; }
case $verb in
daemon-reload) ;;
show)
    printf 'LoadState=%s\nNeedDaemonReload=%s\nActiveEnterTimestampMonotonic=%s\n' \
        "$(get load not-found)" "$(get stale no)" "$(get enter 0)" ;;
is-enabled)
    [ -d "$u" ] || { echo "Failed to get unit file state for $unit: No such file or directory"; exit 1; }
    e=$(get enabled disabled); echo "$e"; [ "$e" = enabled ] ;;
is-active) a=$(get active inactive); echo "$a"; [ "$a" = active ] || exit 3 ;;
start | restart) echo active >"$u/active"; cat "$S/now" >"$u/enter" ;;
stop) echo inactive >"$u/active" ;;
enable) echo enabled >"$u/enabled" ;;
disable) echo disabled >"$u/enabled" ;;
reload) ;;
*) echo "fake systemctl: $verb?"; exit 1 ;;
esac
)SH",
                      0755);
        std::filesystem::create_directory(scratch / "run");
        ::chmod((scratch / "run").c_str(), 0755);
        setNow(1);
    }

    // A unit as systemd would have it: loaded, enablement, activity, and when it last entered
    // the active state.
    void unit(const std::string& name, const std::string& enabled, const std::string& active,
              std::uint64_t enter, const std::string& load = "loaded") {
        scratch.write("units/" + name + "/load", load + "\n");
        scratch.write("units/" + name + "/enabled", enabled + "\n");
        scratch.write("units/" + name + "/active", active + "\n");
        scratch.write("units/" + name + "/enter", std::to_string(enter) + "\n");
    }
    // "enabled active 5": the unit now.
    std::string state(const std::string& name) {
        auto get = [&](const char* what) {
            std::string text = readFile(scratch / ("units/" + name + "/" + what));
            return text.substr(0, text.find('\n'));
        };
        return get("enabled") + " " + get("active") + " " + get("enter");
    }
    // The time a start or restart enters the active state at.
    void setNow(std::uint64_t now) { scratch.write("now", std::to_string(now) + "\n"); }
    // The calls since the last look that change something (show, is-enabled and is-active
    // left out), one a line.
    std::string changes() {
        std::string all = fileExists(scratch / "calls") ? readFile(scratch / "calls") : "";
        std::filesystem::remove(scratch / "calls");
        std::string out;
        for (std::size_t start = 0; start < all.size();) {
            std::size_t end = all.find('\n', start);
            std::string line = all.substr(start, end - start);
            start = end + 1;
            if (line.rfind("show ", 0) != 0 && line.rfind("is-", 0) != 0)
                out += line + "\n";
        }
        return out;
    }

    ActionOutcome act(const std::string& action, const std::string& document,
                      std::vector<std::string> environment = {}) {
        std::string doc = scratch / ("doc" + std::to_string(++documents));
        files.write(doc, document);
        const std::string script = "PATH=/usr/sbin:/usr/bin:/sbin:/bin; mount --bind " +
                                   scratch / "systemctl" + " /usr/bin/systemctl && mount --bind " +
                                   scratch / "run" + " /run || exit 99\nexec \"$0\" \"$@\"";
        ActionCall call{
            entityPath("service"),
            action,
            "e",
            doc,
            "",
            scratch.path(),
            {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
            std::move(environment)};
        return runAction(call);
    }

    TempDir scratch;

private:
    DocumentFiles files;
    int documents = 0;
};

} // namespace morl::testing
