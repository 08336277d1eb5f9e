#!/usr/bin/env bash
# The installed package's web example on a real systemd, as an administrator runs it: an
# account and its group, a configuration rendered from a template with a fact and a variable,
# a guarded command and a service for a unit the project writes. A fresh container of the
# test bed (scripts/testbed) installs the package; the example is planned and applied through
# the installed client, a changed variable restarts the service through the file's trigger,
# a service stopped by hand is repaired, morl destroy retires the example and leaves nothing
# of it, a new apply brings it back, and apt purge leaves nothing of morl.
#
# Usage (as root): tests/e2e/testbed_web_test.sh build/package/morl_<version>_<arch>.deb
set -euo pipefail

step() { echo "testbed web test: $*"; }
fail() {
    echo "testbed web test: FAILED: $*" >&2
    exit 1
}
expect() {
    [ "$2" = "$3" ] || fail "$1: expected
$2
got
$3"
}

# ---- Inside the container. ----
if [ "${1-}" = --inside ]; then
    export DEBIAN_FRONTEND=noninteractive
    log=/root/apt.log
    out=/root/out
    P=/usr/share/doc/morl/examples/projects/web
    host=$(cat /proc/sys/kernel/hostname)

    # run EXPECTED-STATUS CMD...: the command's output (both streams) in $out.
    run() {
        local want=$1 status=0
        shift
        "$@" >"$out" 2>&1 || status=$?
        [ "$status" = "$want" ] || fail "$* exited $status, not $want:
$(cat "$out")"
    }
    # has LINE...: each line is in the last output, whole.
    has() {
        for line; do
            grep -q -x -F -e "$line" "$out" || fail "no line \"$line\" in:
$(cat "$out")"
        done
    }
    # The configuration as the template renders it on this machine with this port.
    rendered() {
        printf '# %s: kept by morl, local changes are undone.\nserver_name %s;\nlisten %s;\ngreeting "Welcome";\n' \
            "$fqdn" "$host" "$1"
    }
    mainpid() { systemctl show -P MainPID morl-web.service; }
    # The configuration the running service took at its start.
    serving() { cat /run/morl-web/serving.conf; }

    step "apt install: systemd runs the daemon"
    apt-get install -y -q /root/morl.deb >"$log" 2>&1 ||
        fail "apt: $(cat "$log")"
    expect "the daemon under systemd" active "$(systemctl is-active morld)"
    for _ in $(seq 1 200); do
        [ -S /run/morl.sock ] && break
        sleep 0.05
    done
    [ -S /run/morl.sock ] || fail "no control socket"
    fqdn=$(morl facts --json | sed -n 's/.*"fqdn":"\([^"]*\)".*/\1/p')
    [ -n "$fqdn" ] || fail "no fqdn among the facts: $(morl facts --json)"

    step "plan shows the rendered configuration before anything exists"
    run 2 morl plan "$P"
    has "+ create  web-config (file)" "          content: |" "              server_name $host;" \
        "              listen 8080;" "          path: /etc/morl-web/site.conf"
    ! getent passwd morl-web >/dev/null || fail "plan made the account"

    step "an undefined variable fails before anything is sent"
    mkdir /root/broken
    cp "$P"/web.yaml "$P"/vars.yaml /root/broken/
    mkdir /root/broken/templates
    sed 's/{{port}}/{{no_such_port}}/' "$P/templates/site.conf" >/root/broken/templates/site.conf
    status=0
    morl apply /root/broken >"$out" 2>&1 || status=$?
    [ "$status" != 0 ] || fail "a job with an undefined variable succeeded: $(cat "$out")"
    grep -q "no_such_port" "$out" || fail "the error does not name the variable: $(cat "$out")"
    ! getent passwd morl-web >/dev/null || fail "the refused job made the account"
    [ ! -e /etc/morl-web ] || fail "the refused job made the configuration's directory"

    step "first apply creates everything and starts the service once"
    run 2 morl apply --detailed-exitcodes "$P"
    # The triggers of the configuration and the unit find the service started after them.
    has "service morl-web.service: enabled" "service morl-web.service: started" \
        "service morl-web.service: already started after the change"
    ! grep -q -x "service morl-web.service: restarted" "$out" ||
        fail "the first apply restarted the service it had just started: $(cat "$out")"
    gid=$(getent group morl-web | cut -d: -f3)
    [ -n "$gid" ] && [ "$gid" -lt 1000 ] || fail "morl-web is not a system group: $gid"
    IFS=: read -r _ _ uid ugid comment home shell <<<"$(getent passwd morl-web)"
    [ "$uid" -lt 1000 ] || fail "morl-web is not a system account: $uid"
    expect "the account" "$gid morl example site /var/lib/morl-web /usr/sbin/nologin" \
        "$ugid $comment $home $shell"
    expect "the site's directory" "750 morl-web morl-web" "$(stat -c '%a %U %G' /var/lib/morl-web)"
    expect "the key's size" 32 "$(stat -c %s /var/lib/morl-web/session.key)"
    expect "the key's owner" "morl-web morl-web" "$(stat -c '%U %G' /var/lib/morl-web/session.key)"
    expect "the key as its account reads it" 32 \
        "$(setpriv --reuid=morl-web --regid=morl-web --init-groups wc -c </dev/null \
            /var/lib/morl-web/session.key | cut -d' ' -f1)"
    key=$(sha256sum /var/lib/morl-web/session.key)
    expect "the configuration" "$(rendered 8080)" "$(cat /etc/morl-web/site.conf)"
    expect "its mode and owners" "640 root morl-web" "$(stat -c '%a %U %G' /etc/morl-web/site.conf)"
    expect "the service" active "$(systemctl is-active morl-web)"
    expect "at boot" enabled "$(systemctl is-enabled morl-web)"
    expect "the service's account" morl-web "$(ps -o user= -p "$(mainpid)")"
    expect "what the service runs with" "$(rendered 8080)" "$(serving)"

    step "second apply changes nothing"
    pid=$(mainpid)
    run 0 morl apply --detailed-exitcodes "$P"
    expect "the main process after an unchanged apply" "$pid" "$(mainpid)"
    run 0 morl plan "$P"

    step "a changed variable: plan shows the change, apply rewrites the file and restarts"
    run 2 morl plan --var port=8081 "$P"
    has "~ update  web-config (file)" "        -     listen 8080;" "        +     listen 8081;" \
        "> update  web-service (service): triggered by \"web-service\""
    expect "the file after plan" "$(rendered 8080)" "$(cat /etc/morl-web/site.conf)"
    run 2 morl apply --detailed-exitcodes --var port=8081 "$P"
    has "service morl-web.service: restarted"
    expect "the configuration" "$(rendered 8081)" "$(cat /etc/morl-web/site.conf)"
    [ "$(mainpid)" != "$pid" ] || fail "the main process is the same: $pid"
    expect "what the service runs with" "$(rendered 8081)" "$(serving)"
    expect "the key, made once" "$key" "$(sha256sum /var/lib/morl-web/session.key)"

    step "a service stopped by hand is drift that the next apply repairs"
    systemctl stop morl-web
    run 2 morl apply --detailed-exitcodes --var port=8081 "$P"
    has "service morl-web.service: started"
    expect "the service again" active "$(systemctl is-active morl-web)"
    expect "what the service runs with" "$(rendered 8081)" "$(serving)"
    run 0 morl apply --detailed-exitcodes --var port=8081 "$P"

    step "destroy retires the site: no unit, no link, no account, no files, no state"
    started=$SECONDS
    uid=$(id -u morl-web)
    projects=$(morl state list --quiet) || fail "state list failed: $projects"
    grep -q -x web <<<"$projects" || fail "no state of web before destroy: $projects"
    run 0 morl destroy --yes "$P"
    grep -q -x -F "user morl-web: removed" "$out" || fail "the account's delete line:
$(cat "$out")"
    grep -q -F "web: 7 removed, 0 kept, 1 already gone" "$out" || fail "destroy's counts:
$(cat "$out")"
    expect "the unit" not-found "$(systemctl show -P LoadState morl-web.service)"
    expect "the service" inactive "$(systemctl is-active morl-web)"
    for path in /etc/systemd/system/morl-web.service \
        /etc/systemd/system/multi-user.target.wants/morl-web.service \
        /etc/morl-web /var/lib/morl-web /run/morl-web; do
        [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after destroy:
$(cat "$out")"
    done
    ! getent passwd morl-web >/dev/null || fail "the account is left: $(getent passwd morl-web)"
    ! getent group morl-web >/dev/null || fail "the group is left: $(getent group morl-web)"
    ! pgrep -u "$uid" >/dev/null || fail "the account's processes are left: $(pgrep -a -u "$uid")"
    left=$(find /var/lib/morl -name 'web.*' -o -name web)
    [ -z "$left" ] || fail "the project's state is left: $left"
    projects=$(morl state list --quiet) || fail "state list failed: $projects"
    ! grep -q -x web <<<"$projects" || fail "morl still lists the project: $projects"
    step "destroy took $((SECONDS - started))s"

    step "the destroyed project applies again from nothing"
    run 2 morl apply --detailed-exitcodes "$P"
    getent passwd morl-web >/dev/null || fail "no account after the new apply"
    expect "the service" active "$(systemctl is-active morl-web)"

    step "apt purge leaves nothing of morl"
    apt-get purge -y -q morl >"$log" 2>&1 || fail "apt: $(cat "$log")"
    for path in /etc/morl /var/lib/morl /usr/lib/morl /usr/sbin/morld /usr/bin/morl \
        /lib/systemd/system/morld.service /etc/systemd/system/morld.service \
        /etc/systemd/system/multi-user.target.wants/morld.service \
        /var/lib/systemd/deb-systemd-helper-enabled/morld.service \
        /run/morl.sock /run/morl /usr/share/doc/morl; do
        [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after purge"
    done
    ! pgrep -x morld >/dev/null || fail "a daemon still runs after purge: $(pgrep -a -x morld)"
    ! dpkg -s morl >/dev/null 2>&1 || fail "dpkg still knows morl"
    # What the project made is the machine's now, and keeps running.
    expect "the site after purge" active "$(systemctl is-active morl-web)"
    exit 0
fi

# ---- On the host. ----
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/tests/support/testbed.sh"
[ $# -eq 1 ] || {
    echo "usage: $0 PACKAGE.deb" >&2
    exit 2
}
testbed_test_on_host "$0" "$1"
