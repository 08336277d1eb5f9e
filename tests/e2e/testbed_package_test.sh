#!/usr/bin/env bash
# The Debian package on a real systemd: a fresh container of the test bed (scripts/testbed)
# installs it with apt, systemd starts the daemon from the package's unit, the installed
# example project is applied twice through the installed client, and apt purge leaves
# nothing of morl. The container has no network: everything the package needs is in the
# test bed's root. The host is left as it was.
#
# Usage (as root): tests/e2e/testbed_package_test.sh build/package/morl_<version>_<arch>.deb
set -euo pipefail

step() { echo "testbed package test: $*"; }
fail() {
    echo "testbed package test: FAILED: $*" >&2
    exit 1
}
# expect WHAT EXPECTED ACTUAL
expect() {
    [ "$2" = "$3" ] || fail "$1: expected
$2
got
$3"
}

# ---- Inside the container, as root of a machine of its own. ----
if [ "${1-}" = --inside ]; then
    deb=$2
    export DEBIAN_FRONTEND=noninteractive
    log=/root/apt.log
    # The unit is of type simple: active as soon as started, listening a moment later.
    wait_socket() {
        for _ in $(seq 1 200); do
            [ -S /run/morl.sock ] && return
            sleep 0.05
        done
        fail "no control socket"
    }

    step "apt install of the package, with no network"
    apt-get install -y -q "$deb" >"$log" 2>&1 || fail "apt: $(cat "$log")"
    expect "the daemon under systemd" active "$(systemctl is-active morld)"
    expect "the unit enabled" enabled "$(systemctl is-enabled morld)"
    wait_socket
    expect "socket mode" 600 "$(stat -c %a /run/morl.sock)"
    expect "runtime directory" 700 "$(stat -c %a /run/morl)"
    pid=$(systemctl show -P MainPID morld)
    expect "the daemon's temporary directory" "TMPDIR=/run/morl" \
        "$(tr '\0' '\n' <"/proc/$pid/environ" | grep '^TMPDIR=')"

    step "systemctl enable --now, as the README says, starts a stopped daemon"
    systemctl stop morld
    expect "after stop" inactive "$(systemctl is-active morld || true)"
    [ ! -e /run/morl.sock ] || fail "the socket stayed after stop"
    systemctl enable --now morld
    expect "after enable --now" active "$(systemctl is-active morld)"
    wait_socket

    step "the installed example project, twice"
    P=/usr/share/doc/morl/examples/projects/motd
    status=0
    reply=$(morl apply --detailed-exitcodes "$P" 2>/root/summary) || status=$?
    expect "first apply's exit status" 2 "$status"
    case $reply in
    *"file /usr/local/share/motd/welcome.txt: created"*"[morl] Provisioning succeeded for motd") ;;
    *) fail "first apply: $reply $(cat /root/summary)" ;;
    esac
    expect "first summary" "morl: motd: 6 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 0 failed" \
        "$(cat /root/summary)"
    expect "the greeting" "$(cat "$P/welcome.txt")" "$(/etc/update-motd.d/50-welcome)"
    before=$(find /usr/local/share/motd /etc/update-motd.d/50-welcome /etc/motd \
        -printf '%p %M %u %g %l\n' -type f -exec md5sum {} + | sort)

    # An untouched machine: every document is unchanged, nothing is updated, the files are as
    # they were, and --detailed-exitcodes says that nothing changed.
    status=0
    reply=$(morl apply --detailed-exitcodes "$P" 2>/root/summary) || status=$?
    changes=$(grep -v -e '^Entity unchanged: ' -e '^\[morl\] Provisioning succeeded for motd$' \
        <<<"$reply" || true)
    [ -z "$changes" ] || fail "the second apply changed something: $changes"
    expect "second summary" "morl: motd: 0 created, 0 updated, 0 deleted, 6 unchanged, 0 repaired, 0 skipped, 0 failed" \
        "$(cat /root/summary)"
    expect "second apply's exit status" 0 "$status"
    expect "the machine after the second apply" "$before" \
        "$(find /usr/local/share/motd /etc/update-motd.d/50-welcome /etc/motd \
            -printf '%p %M %u %g %l\n' -type f -exec md5sum {} + | sort)"

    step "systemctl restart: the daemon comes back and serves"
    systemctl restart morld
    expect "after restart" active "$(systemctl is-active morld)"
    morl apply --quiet "$P" >/dev/null 2>&1 || fail "apply after restart"

    step "apt purge leaves nothing of morl"
    apt-get purge -y -q morl >"$log" 2>&1 || fail "apt: $(cat "$log")"
    for path in /etc/morl /var/lib/morl /usr/lib/morl /usr/sbin/morld /usr/bin/morl \
        /lib/systemd/system/morld.service /etc/systemd/system/morld.service \
        /etc/systemd/system/multi-user.target.wants/morld.service \
        /var/lib/systemd/deb-systemd-helper-enabled/morld.service \
        /var/lib/systemd/deb-systemd-helper-masked/morld.service \
        /run/morl.sock /run/morl /usr/share/doc/morl; do
        [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after purge"
    done
    ! pgrep -x morld >/dev/null || fail "a daemon still runs after purge: $(pgrep -a -x morld)"
    state=$(systemctl is-active morld || true)
    expect "the unit after purge" inactive "$state"
    ! dpkg -s morl >/dev/null 2>&1 || fail "dpkg still knows morl"
    exit 0
fi

# ---- On the host: a fresh container, the package copied in, the test above run there. ----
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/tests/support/testbed.sh"
[ $# -eq 1 ] || {
    echo "usage: $0 PACKAGE.deb" >&2
    exit 2
}
testbed_test_on_host "$0" "$1" /root/morl.deb
