#!/usr/bin/env bash
# The service, user and group kinds against a real systemd and a real user database: a fresh
# container of the test bed installs the package, and projects applied with the installed
# client create, keep, repair, restart and delete units and accounts; morl check finds what
# was changed by hand, changing nothing itself.
#
# Usage (as root): tests/e2e/testbed_kinds_test.sh build/package/morl_<version>_<arch>.deb
set -euo pipefail

step() { echo "testbed kinds test: $*"; }
fail() {
    echo "testbed kinds test: FAILED: $*" >&2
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
    apt-get install -y -q "$2" >/root/apt.log 2>&1 || fail "apt: $(cat /root/apt.log)"
    P=/root/project
    mkdir -p "$P"
    out=/root/out

    # job EXPECTED-STATUS COMMAND [OPTION]...: morl COMMAND of the project; its reply in $out.
    job() {
        local want=$1 status=0
        shift
        morl "$@" "$P" >"$out" 2>&1 || status=$?
        [ "$status" = "$want" ] || fail "morl $* exited $status, not $want:
$(cat "$out")"
    }
    apply() { job "$1" apply --detailed-exitcodes; }
    check() { job "$1" check; }
    # has LINE...: each line is in the last reply, whole.
    has() {
        for line; do
            grep -q -x -F -e "$line" "$out" || fail "no line \"$line\" in:
$(cat "$out")"
        done
    }

    # write_project VERSION RELOAD [CONFIG]: the whole project. VERSION goes into the unit and
    # CONFIG (1 unless given) into its three configuration files, so that a new one changes
    # the files, and their triggers update the service. The service runs as alice.
    write_project() {
        cat >"$P/accounts.yaml" <<EOF
kind: group
id: ops
name: morl-ops
gid: 2301
---
kind: group
id: extra
name: morl-extra
system: true
---
kind: user
id: alice
name: morl-alice
uid: 2301
group: morl-ops
groups: [morl-extra]
home: /home/morl-alice
shell: /bin/bash
comment: Alice of morl
---
kind: user
id: bob
name: morl-bob
remove_home: true
EOF
        : >"$P/conf.yaml"
        for part in a b c; do
            cat >>"$P/conf.yaml" <<EOF
---
kind: file
id: conf-$part
path: /etc/morl-demo-$part.conf
content: |
    part $part, version ${3:-1}
annotations:
    triggers: [demo]
EOF
        done
        cat >"$P/service.yaml" <<EOF
kind: file
id: unit-demo
path: /etc/systemd/system/morl-demo.service
content: |
    [Unit]
    Description=morl demo
    [Service]
    User=morl-alice
    Environment=VERSION=$1
    ExecStart=/bin/sleep infinity
    ExecReload=/bin/true
    [Install]
    WantedBy=multi-user.target
annotations:
    triggers: [demo]
---
kind: service
id: demo
name: morl-demo.service
enabled: true
state: running
reload: $2
EOF
    }
    mainpid() { systemctl show -P MainPID morl-demo.service; }
    # journal UNIT WORD: how many of the unit's journal lines since the last call start with
    # WORD ("Started", "Reloaded"): what systemd did to it, as its journal shows.
    journal() {
        journalctl --sync
        journalctl -q -u "$1" -o cat --no-pager --cursor-file="/root/cursor-$1-$2" |
            grep -c "^$2 " || true
    }
    # counts UNIT STARTS RELOADS: what systemd did to the unit since the last look.
    counts() {
        expect "starts of $1" "$2" "$(journal "$1" Started)"
        expect "reloads of $1" "$3" "$(journal "$1" Reloaded)"
    }
    journal morl-demo.service Started >/dev/null
    journal morl-demo.service Reloaded >/dev/null

    step "first apply creates the groups, the users, the files and the unit, and starts it once"
    # Documents that stay when the others go: a project needs one.
    cat >"$P/rest.yaml" <<EOF
kind: file
id: rest
path: /etc/morl-rest
content: stays
mode: "0644"
---
kind: file
id: rest-owned
path: /etc/morl-rest-owned
content: root's
owner: root
group: root
---
kind: symlink
id: rest-link
path: /etc/morl-rest-link
target: /etc/morl-rest
---
kind: line
id: rest-line
path: /etc/morl-rest-options
line: LOG_LEVEL=info
match: ^#?LOG_LEVEL=
EOF
    write_project 1 false
    apply 2
    has "group morl-ops: created with gid 2301" "user morl-alice: created with uid 2301" \
        "service morl-demo.service: enabled" "service morl-demo.service: started" \
        "service morl-demo.service: already started after the change"
    expect "alice" "morl-alice:x:2301:2301:Alice of morl:/home/morl-alice:/bin/bash" \
        "$(getent passwd morl-alice)"
    expect "alice's groups" "morl-ops morl-extra" "$(id -nG morl-alice)"
    [ -d /home/morl-alice ] && [ -d /home/morl-bob ] || fail "homes not made"
    # Made by the kind with the mode login.defs gives (Debian: UMASK 022), then given away.
    expect "alice's home" "755 morl-alice morl-ops" "$(stat -c '%a %U %G' /home/morl-alice)"
    expect "alice's skeleton" "morl-alice morl-ops $(cat /etc/skel/.profile)" \
        "$(stat -c '%U %G' /home/morl-alice/.profile) $(cat /home/morl-alice/.profile)"
    gid=$(getent group morl-extra | cut -d: -f3)
    [ "$gid" -lt 1000 ] || fail "morl-extra is not a system group: $gid"
    expect "demo active" active "$(systemctl is-active morl-demo)"
    expect "demo enabled" enabled "$(systemctl is-enabled morl-demo)"
    expect "demo's account" morl-alice "$(ps -o user= -p "$(mainpid)")"
    counts morl-demo.service 1 0

    step "second apply changes nothing"
    pid=$(mainpid)
    apply 0
    expect "main pid after an unchanged apply" "$pid" "$(mainpid)"
    counts morl-demo.service 0 0

    step "a changed unit file restarts the service through its trigger, with the new file"
    write_project 2 false
    apply 2
    has "service morl-demo.service: restarted"
    [ "$(mainpid)" != "$pid" ] || fail "the main process is the same"
    tr '\0' '\n' <"/proc/$(mainpid)/environ" | grep -q -x VERSION=2 ||
        fail "the service does not run the new unit file"
    counts morl-demo.service 1 0

    step "three changed configuration files restart it once"
    write_project 2 false 2
    apply 2
    has "service morl-demo.service: restarted" \
        "service morl-demo.service: already started after the change"
    counts morl-demo.service 1 0

    step "reload: true reloads instead, once"
    pid=$(mainpid)
    write_project 3 true 3
    apply 2
    has "service morl-demo.service: reloaded" \
        "service morl-demo.service: already reloaded after the change"
    expect "main pid after a reload" "$pid" "$(mainpid)"
    counts morl-demo.service 0 1

    step "drift made by hand is repaired, with one start"
    write_project 3 false 3 # the service's own document changed: one restart
    apply 2
    counts morl-demo.service 1 0
    systemctl stop morl-demo
    systemctl disable -q morl-demo
    echo "changed by hand" >/etc/morl-demo-b.conf
    usermod --shell /bin/sh morl-alice
    gpasswd -d morl-alice morl-extra >/dev/null
    groupmod --gid 2399 morl-ops
    apply 2
    has "service morl-demo.service: enabled" "service morl-demo.service: started" \
        "file /etc/morl-demo-b.conf: content changed" \
        "service morl-demo.service: already started after the change" \
        "user morl-alice: shell changed from /bin/sh to /bin/bash" \
        "user morl-alice: groups changed from \"\" to \"morl-extra\"" \
        "group morl-ops: gid changed from 2399 to 2301"
    expect "demo active again" active "$(systemctl is-active morl-demo)"
    expect "alice again" "morl-alice:x:2301:2301:Alice of morl:/home/morl-alice:/bin/bash" \
        "$(getent passwd morl-alice)"
    expect "alice's groups again" "morl-ops morl-extra" "$(id -nG morl-alice)"
    counts morl-demo.service 1 0
    apply 0

    step "check finds six changes made by hand and changes nothing; apply repairs them"
    started=$SECONDS
    check 0
    has "project: 0 drifted, 0 to create, 0 to update, 0 to delete, 13 in sync"
    echo "edited by hand" >>/etc/morl-demo-b.conf
    systemctl stop morl-demo
    chmod 0600 /etc/morl-rest
    chown nobody /etc/morl-rest-owned
    rm /etc/morl-rest-link
    sed -i 's/^LOG_LEVEL=info$/LOG_LEVEL=debug/' /etc/morl-rest-options
    check 2
    # Each entity, with what differs beneath it in a user's words; the file with its diff.
    has "Drifted: conf-b" "    file /etc/morl-demo-b.conf: content differs" \
        "    --- /etc/morl-demo-b.conf (now)" "    +++ /etc/morl-demo-b.conf (wanted)" \
        "    @@ -1,2 +1 @@" "     part b, version 3" "    -edited by hand" \
        "Drifted: demo" "    service morl-demo.service: inactive, want running" \
        "Drifted: rest" "    file /etc/morl-rest: mode: is 0600, want 0644" \
        "Drifted: rest-owned" "    file /etc/morl-rest-owned: owner: is nobody, want root" \
        "Drifted: rest-link" "    symlink /etc/morl-rest-link: missing" \
        "Drifted: rest-line" \
        "    line /etc/morl-rest-options: present in another form: LOG_LEVEL=debug" \
        "Would trigger update of demo" "[morl] Check found 6 differences for project"
    # Nothing was repaired by the check.
    expect "demo after check" inactive "$(systemctl is-active morl-demo)"
    grep -q -x "edited by hand" /etc/morl-demo-b.conf || fail "the check rewrote the file"
    expect "the mode after check" 600 "$(stat -c %a /etc/morl-rest)"
    [ ! -L /etc/morl-rest-link ] || fail "the check made the link"
    counts morl-demo.service 0 0
    apply 2
    counts morl-demo.service 1 0
    check 0
    step "check and repair took $((SECONDS - started))s"

    step "stopped and disabled as the document says"
    sed -i -e 's/^enabled: true/enabled: false/' -e 's/^state: running/state: stopped/' \
        "$P/service.yaml"
    apply 2
    has "service morl-demo.service: disabled" "service morl-demo.service: stopped"
    expect "demo inactive" inactive "$(systemctl is-active morl-demo)"
    expect "demo disabled" disabled "$(systemctl is-enabled morl-demo)"
    apply 0

    step "a service whose document stands before its configuration is restarted after it"
    E=/root/early
    mkdir -p "$E"
    cat >"$E/a.yaml" <<EOF
kind: file
id: early-unit
path: /etc/systemd/system/morl-early.service
content: |
    [Unit]
    Description=morl early
    [Service]
    ExecStart=/bin/sleep infinity
---
kind: service
id: early
name: morl-early.service
state: running
EOF
    write_early_conf() {
        printf 'kind: file\nid: early-conf\npath: /etc/morl-early.conf\ncontent: "%s"\nannotations:\n    triggers: [early]\n' \
            "$1" >"$E/b.yaml"
    }
    write_early_conf one
    journal morl-early.service Started >/dev/null
    journal morl-early.service Reloaded >/dev/null
    P=$E
    apply 2
    # Started before its configuration was written: told when that was, the trigger restarts it.
    counts morl-early.service 2 0
    write_early_conf two
    apply 2
    has "service morl-early.service: restarted"
    counts morl-early.service 1 0
    systemctl stop morl-early
    write_early_conf three
    apply 2
    has "service morl-early.service: started" "service morl-early.service: restarted"
    counts morl-early.service 2 0
    P=/root/project

    step "removing the service with its unit file, its account and its group: one apply"
    sed -i -e 's/^enabled: false/enabled: true/' -e 's/^state: stopped/state: running/' \
        "$P/service.yaml"
    apply 2
    expect "demo running again" active "$(systemctl is-active morl-demo)"
    mv "$P/accounts.yaml" "$P/conf.yaml" "$P/service.yaml" /root/
    apply 2
    # Deletes run last stored first: the service stops before its unit file and its account go,
    # the accounts before the groups they belong to.
    has "service morl-demo.service: removed (stopped and disabled)" \
        "file /etc/systemd/system/morl-demo.service: removed" \
        "file /etc/morl-demo-a.conf: removed" \
        "user morl-alice: removed (its home /home/morl-alice is kept)" \
        "user morl-bob: removed (with its home /home/morl-bob)" \
        "group morl-ops: removed" "group morl-extra: removed"
    expect "demo after delete" inactive "$(systemctl is-active morl-demo)"
    expect "demo's unit after delete" not-found "$(systemctl show -P LoadState morl-demo.service)"
    [ ! -e /etc/systemd/system/morl-demo.service ] || fail "the unit file is still there"
    [ ! -e /etc/systemd/system/multi-user.target.wants/morl-demo.service ] &&
        [ ! -L /etc/systemd/system/multi-user.target.wants/morl-demo.service ] ||
        fail "the unit's link in multi-user.target.wants is still there"
    ! getent passwd morl-alice >/dev/null || fail "alice is still there"
    ! getent group morl-ops >/dev/null || fail "morl-ops is still there"
    [ -d /home/morl-alice ] || fail "alice's home went"
    [ ! -e /home/morl-bob ] || fail "bob's home stayed"
    ! pgrep -u 2301 >/dev/null || fail "alice's processes are left: $(pgrep -a -u 2301)"
    apply 0

    step "a loop over three users and a condition on the system: plan shows four documents"
    P=/root/team
    mkdir -p "$P"
    echo 'team: [morl-ann, morl-ben, morl-cy]' >"$P/vars.yaml"
    cat >"$P/team.yaml" <<'EOF'
kind: user
id: user-{{item}}
name: "{{item}}"
shell: /bin/bash
annotations: {each: team}
---
kind: file
id: motd
path: /etc/morl-team-motd
content: "team on {{facts.os.id}}\n"
annotations: {when: facts.os.id == debian}
---
kind: file
id: elsewhere
path: /etc/morl-team-elsewhere
content: x
annotations: {when: facts.os.id != debian}
EOF
    status=0
    morl plan "$P" >"$out" 2>&1 || status=$?
    expect "plan's status" 2 "$status"
    expect "planned" "+ create user-morl-ann (user)
+ create user-morl-ben (user)
+ create user-morl-cy (user)
+ create motd (file)" "$(grep '^+ create ' "$out" | tr -s ' ')"
    has "          from $P/team.yaml:2, item 2 (morl-ben)"
    morl fmt "$P" >"$out" 2>&1 || fail "fmt: $(cat "$out")"
    has "# $P/team.yaml:2, item 2 (morl-ben)"

    step "the same project applied creates the three accounts"
    apply 2
    for name in morl-ann morl-ben morl-cy; do
        expect "$name's shell" /bin/bash "$(getent passwd "$name" | cut -d: -f7)"
    done
    expect "the file kept by its condition" "team on debian" "$(cat /etc/morl-team-motd)"
    [ ! -e /etc/morl-team-elsewhere ] || fail "the file of another system was made"
    apply 0

    step "clear errors: a unit systemd does not know, a group that does not exist"
    P=/root/broken # a project of its own: nothing of the one above is deleted
    mkdir -p "$P"
    cat >"$P/service.yaml" <<EOF
kind: service
id: ghost
name: morl-no-such-unit.service
state: running
EOF
    apply 4
    has "service morl-no-such-unit.service: error: no such unit"
    cat >"$P/service.yaml" <<EOF
kind: user
id: carol
name: morl-carol
groups: [morl-no-such-group]
EOF
    apply 4
    has "user morl-carol: error: cannot create it: useradd: group 'morl-no-such-group' does not exist"
    ! getent passwd morl-carol >/dev/null || fail "carol was made"
    cat >"$P/service.yaml" <<EOF
kind: user
id: dave
name: morl-dave
home: /tmp/morl-dave
EOF
    apply 4
    has "user morl-dave: error: field \"home\": /tmp can be written by others than root: not trusting what is in it"
    ! getent passwd morl-dave >/dev/null || fail "dave was made"
    exit 0
fi

# ---- On the host. ----
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/tests/support/testbed.sh"
[ $# -eq 1 ] || {
    echo "usage: $0 PACKAGE.deb" >&2
    exit 2
}
testbed_test_on_host "$0" "$1" /root/morl.deb
