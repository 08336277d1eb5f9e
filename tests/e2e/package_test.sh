#!/usr/bin/env bash
# Checks the Debian package from the outside: its file list, lintian, then, in a private
# mount namespace where /usr, /etc and /var are overlays kept in memory: apt install (the
# maintainer scripts, run by dpkg), systemd-analyze verify of the unit, a reinstall, the
# daemon started from the installed files serving jobs with the shipped kinds and the example
# project as the README applies it, apt remove and apt purge. The machine running the test is
# left as it was.
#
# Usage (as root): tests/e2e/package_test.sh build/package/morl_<version>_<arch>.deb
set -euo pipefail

if [ "${1-}" = --inside ]; then
    inside=1
    T=$2
else
    inside=
    [ $# -eq 1 ] || {
        echo "usage: $0 PACKAGE.deb" >&2
        exit 2
    }
    deb=$(readlink -f -- "$1")
    T=$(mktemp -d /tmp/morl-package-test-XXXXXX)
    trap 'rm -rf -- "$T"' EXIT
fi

step() { echo "package test: $*"; }
fail() {
    echo "package test: FAILED: $*" >&2
    exit 1
}
# expect WHAT EXPECTED ACTUAL
expect() {
    [ "$2" = "$3" ] || fail "$1: expected
$2
got
$3"
}

kinds="file directory symlink line package service user group command"

# ---- Inside the private namespace: installed as the README says, over private copies. ----
if [ -n "$inside" ]; then
    deb=$3
    # /usr, /etc and /var become overlays whose changes stay in memory: apt and dpkg install
    # into them, with their own database, as on a machine of its own.
    mount -t tmpfs tmpfs "$T/ns"
    for dir in /usr /etc /var; do
        mkdir -p "$T/ns$dir/upper" "$T/ns$dir/work"
        mount -t overlay overlay \
            -o "lowerdir=$dir,upperdir=$T/ns$dir/upper,workdir=$T/ns$dir/work" "$dir"
    done
    mount -t tmpfs tmpfs /run
    mkdir -p "$T/scratch"
    export DEBIAN_FRONTEND=noninteractive
    # A daemon this test started never outlives it, however it ends.
    daemon=
    trap '[ -z "$daemon" ] || kill "$daemon" 2>/dev/null || true' EXIT

    step "apt install: directories, links, the unit enabled, an administrator's own kind kept"
    mkdir -p /etc/morl/entities
    printf '#!/bin/sh\necho mine\n' >/etc/morl/entities/package
    chmod 755 /etc/morl/entities/package
    own=$(cat /etc/morl/entities/package)
    apt-get install -y -q "$deb" >"$T/apt.log" 2>&1 || fail "apt: $(cat "$T/apt.log")"
    for kind in $kinds; do
        if [ "$kind" = package ]; then
            expect "own kind kept" "$own" "$(cat /etc/morl/entities/package)"
        else
            expect "link of $kind" "/usr/lib/morl/entities/$kind" "$(readlink "/etc/morl/entities/$kind")"
        fi
    done
    expect "state directory" "700" "$(stat -c %a /var/lib/morl/state)"
    # No systemd runs here: postinst says that nothing started the daemon, and how to.
    grep -q "morld was not started" "$T/apt.log" ||
        fail "postinst did not say the daemon was not started: $(cat "$T/apt.log")"
    grep -q "systemctl start morld" "$T/apt.log" || fail "postinst did not say how to start it"
    [ -L /etc/systemd/system/multi-user.target.wants/morld.service ] ||
        fail "the unit was not enabled"

    step "systemd-analyze verify of the installed unit"
    verify=$(systemd-analyze verify /lib/systemd/system/morld.service 2>&1) ||
        fail "systemd-analyze verify: $verify"
    case $verify in *morld*) fail "systemd-analyze verify: $verify" ;; esac

    step "reinstall, as an upgrade does: nothing of the administrator's changes"
    rm /etc/morl/entities/file
    ln -s /usr/local/bin/my-file-kind /etc/morl/entities/file
    apt-get install -y -q --reinstall "$deb" >"$T/apt.log" 2>&1 ||
        fail "apt: $(cat "$T/apt.log")"
    expect "own kind kept" "$own" "$(cat /etc/morl/entities/package)"
    expect "own link kept" /usr/local/bin/my-file-kind "$(readlink /etc/morl/entities/file)"
    rm /etc/morl/entities/file
    ln -s /usr/lib/morl/entities/file /etc/morl/entities/file

    step "the daemon as the unit starts it"
    install -d -m 0700 /run/morl
    (
        umask 0077
        cd /
        exec env -i TMPDIR=/run/morl /usr/sbin/morld 2>"$T/morld.log" </dev/null >/dev/null
    ) &
    daemon=$!
    for _ in $(seq 1 500); do
        [ -S /run/morl.sock ] && break
        kill -0 "$daemon" 2>/dev/null || fail "morld exited: $(cat "$T/morld.log")"
        sleep 0.02
    done
    [ -S /run/morl.sock ] || fail "morld did not listen"
    expect "socket mode" "600" "$(stat -c %a /run/morl.sock)"

    post() { curl -sS -N --unix-socket /var/run/morl.sock --data-binary @- http://morl/; }
    job() { # job PROJECT PWD DATA-FILE: the reply to the end document
        printf 'kind: morl.internal/begin\nid: %s\nannotations:\n    pwd: %s\n' "$1" "$2" | post >/dev/null
        post <"$3" >/dev/null
        printf 'kind: morl.internal/end\nid: %s\n' "$1" | post
    }

    step "a job with the shipped file kind"
    mkdir -p "$T/project"
    printf 'from a source file\n' >"$T/project/source.txt"
    cat >"$T/project/files.yaml" <<EOF
kind: file
id: hello
path: $T/scratch/hello
content: |
    Hello from the package
mode: "0640"
---
kind: file
id: copied
path: $T/scratch/copied
source: source.txt
EOF
    expect "first job" "file $T/scratch/hello: created
file $T/scratch/copied: created
[morl] Provisioning succeeded for files" "$(job files "$T/project" "$T/project/files.yaml")"
    expect "content" "Hello from the package" "$(cat "$T/scratch/hello")"
    expect "mode" "640" "$(stat -c %a "$T/scratch/hello")"
    expect "second job" "Entity unchanged: hello
Entity unchanged: copied
[morl] Provisioning succeeded for files" "$(job files "$T/project" "$T/project/files.yaml")"

    step "the installed example project, as the README applies it"
    P=/usr/share/doc/morl/examples/projects/motd
    reply=$(morl apply "$P" 2>"$T/summary") || fail "morl apply: $(cat "$T/summary")"
    case $reply in
    *"file /usr/local/share/motd/welcome.txt: created"*"[morl] Provisioning succeeded for motd") ;;
    *) fail "example project: $reply" ;;
    esac
    expect "summary" "morl: motd: 6 created, 0 updated, 0 deleted, 0 unchanged, 0 repaired, 0 skipped, 0 failed" \
        "$(cat "$T/summary")"
    expect "greeting" "$(cat "$P/welcome.txt")" "$(/etc/update-motd.d/50-welcome)"
    reply=$(morl apply "$P" 2>"$T/summary") || fail "morl apply again: $(cat "$T/summary")"
    case $reply in
    *"Entity unchanged: motd-notice
[morl] Provisioning succeeded for motd") ;;
    *) fail "example project again: $reply" ;;
    esac
    expect "summary again" "morl: motd: 0 created, 0 updated, 0 deleted, 6 unchanged, 0 repaired, 0 skipped, 0 failed" \
        "$(cat "$T/summary")"

    step "apt remove: the running daemon stops, the links go, the administrator's kind and the state stay"
    apt-get remove -y -q morl >"$T/apt.log" 2>&1 || fail "apt: $(cat "$T/apt.log")"
    grep -q "stopped the running morld" "$T/apt.log" ||
        fail "prerm did not stop the daemon: $(cat "$T/apt.log")"
    wait "$daemon" 2>/dev/null || true
    daemon=
    for kind in $kinds; do
        [ "$kind" = package ] || [ ! -e "/etc/morl/entities/$kind" ] || fail "link $kind kept"
    done
    expect "own kind kept" "$own" "$(cat /etc/morl/entities/package)"
    [ -f /var/lib/morl/state/"$(cat /etc/machine-id)"/files.yaml ] || fail "the state went on remove"
    [ ! -e /usr/sbin/morld ] || fail "morld stayed"

    step "apt purge: the state goes, the administrator's kind stays"
    apt-get purge -y -q morl >"$T/apt.log" 2>&1 || fail "apt: $(cat "$T/apt.log")"
    [ ! -e /var/lib/morl ] || fail "the state stayed on purge"
    expect "own kind kept" "$own" "$(cat /etc/morl/entities/package)"
    [ ! -e /etc/systemd/system/multi-user.target.wants/morld.service ] ||
        fail "the unit is still enabled after purge"
    exit 0
fi

# ---- Outside: the package as a file. ----
step "file list"
dpkg-deb -x "$deb" "$T/root"
dpkg-deb -e "$deb" "$T/control"
listing=$(dpkg-deb -c "$deb")
for entry in \
    "-rwxr-xr-x root/root ./usr/sbin/morld" \
    "-rwxr-xr-x root/root ./usr/bin/morl" \
    "-rw-r--r-- root/root ./usr/share/man/man1/morl.1.gz" \
    "-rw-r--r-- root/root ./usr/share/bash-completion/completions/morl" \
    "-rwxr-xr-x root/root ./usr/lib/morl/entities/file" \
    "-rwxr-xr-x root/root ./usr/lib/morl/entities/directory" \
    "-rwxr-xr-x root/root ./usr/lib/morl/entities/symlink" \
    "-rwxr-xr-x root/root ./usr/lib/morl/entities/line" \
    "-rwxr-xr-x root/root ./usr/lib/morl/entities/package" \
    "-rwxr-xr-x root/root ./usr/lib/morl/entities/service" \
    "-rwxr-xr-x root/root ./usr/lib/morl/entities/user" \
    "-rwxr-xr-x root/root ./usr/lib/morl/entities/group" \
    "-rwxr-xr-x root/root ./usr/lib/morl/entities/lib/morl-field" \
    "-rw-r--r-- root/root ./usr/lib/morl/entities/lib/prelude.sh" \
    "-rw-r--r-- root/root ./lib/systemd/system/morld.service" \
    "-rw-r--r-- root/root ./usr/share/man/man8/morld.8.gz" \
    "-rw-r--r-- root/root ./usr/share/man/man7/morl-entities.7.gz" \
    "-rw-r--r-- root/root ./usr/share/doc/morl/copyright" \
    "-rw-r--r-- root/root ./usr/share/doc/morl/changelog.gz" \
    "-rw-r--r-- root/root ./usr/share/doc/morl/examples/projects/motd/motd.yaml" \
    "-rw-r--r-- root/root ./usr/share/doc/morl/examples/projects/motd/welcome.txt" \
    "-rw-r--r-- root/root ./usr/share/lintian/overrides/morl"; do
    read -r mode owner path <<<"$entry"
    echo "$listing" | awk -v m="$mode" -v o="$owner" -v p="$path" \
        '$1 == m && $2 == o && $6 == p { found = 1 } END { exit !found }' ||
        fail "missing or wrong in the package: $entry"
done
# Each kind's field table, which the client checks documents against.
for kind in $kinds; do
    echo "$listing" | awk -v p="./usr/share/morl/kinds/$kind.json" \
        '$1 == "-rw-r--r--" && $2 == "root/root" && $6 == p { found = 1 } END { exit !found }' ||
        fail "missing or wrong in the package: the field table of the $kind kind"
done
# The daemon links libcrypto: the package depends on the package that holds it.
# Under pipefail no reader in these pipelines may stop early: the writer would die of SIGPIPE
# and fail the step (or, in a condition, turn a finding into a miss). Each reads to the end.
crypto=$(ldconfig -p | awk '$1 ~ /^libcrypto\.so\.[0-9]+$/ && !found { found = $NF } END { print found }')
[ -n "$crypto" ] || fail "no libcrypto in the loader's cache"
crypto=$(dpkg-query -S "$(readlink -f "$crypto")" | cut -d: -f1)
depends=$(dpkg-deb -f "$deb" Depends)
grep -q -E "(^|, )$crypto( |,|$)" <<<"$depends" || fail "Depends lacks $crypto: $depends"
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -q -E "(^|, )openssh-client( |,|$)" <<<"$recommends" ||
    fail "Recommends lacks openssh-client: $recommends"
# Each manual page carries the package's version and names the other two.
version=$(dpkg-deb -f "$deb" Version)
check_page() { # PAGE OTHER...: PAGE below usr/share/man, OTHER as its SEE ALSO writes it
    local page=$1 text see other
    shift
    text=$(zcat "$T/root/usr/share/man/$page.gz")
    grep -q "^\.TH .*\"morl $version\"" <<<"$text" || fail "$page does not carry version $version"
    see=$(awk '/^\.SH SEE ALSO/ { on = 1; next } /^\.SH/ { on = 0 } on' <<<"$text")
    for other in "$@"; do
        grep -q -F ".BR $other" <<<"$see" || fail "$page: SEE ALSO lacks $other"
    done
}
check_page man1/morl.1 "morld (8)" 'morl\-entities (7)'
check_page man8/morld.8 "morl (1)" 'morl\-entities (7)'
check_page man7/morl-entities.7 "morl (1)" "morld (8)"
# Nothing outside the places a package of morl may use, nothing but root's.
echo "$listing" | awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' ||
    fail "files not owned by root"
stray=$(echo "$listing" | awk '{ print $6 }' | grep -v -E \
    '^\./(|lib/|lib/systemd/|lib/systemd/system/.*|usr/|usr/(s?bin|lib|share)/|usr/(s?bin)/.*|usr/lib/morl/.*|usr/share/(doc|man|lintian|bash-completion|morl)/.*)$' || true)
[ -z "$stray" ] || fail "unexpected paths: $stray"
# The file kind starts without a dynamic loader: that is what keeps a job of files fast.
headers=$(readelf -l "$T/root/usr/lib/morl/entities/file")
if grep -q INTERP <<<"$headers"; then
    fail "the file kind is not linked statically"
fi
for script in postinst prerm postrm; do
    [ -x "$T/control/$script" ] || fail "$script is missing or not executable"
    sh -n "$T/control/$script" || fail "$script does not parse"
done

step "lintian"
status=0
# lintian leaves a cache file of its own in TMPDIR: it goes with the test's directory.
report=$(TMPDIR=$T lintian --fail-on error "$deb" 2>&1) || status=$?
echo "$report" | grep -v '^running with root privileges' || true
[ "$status" -eq 0 ] || fail "lintian reports errors"

# What the namespace must leave exactly as it was on the host.
host_state() {
    for path in /etc/morl /var/lib/morl /usr/lib/morl /usr/local/share/motd /etc/update-motd.d \
        /etc/systemd/system/multi-user.target.wants/morld.service /run/morl.sock; do
        ls -ld --time-style=full-iso "$path" 2>/dev/null || echo "absent $path"
    done
    md5sum /etc/motd 2>/dev/null || echo "absent /etc/motd"
}
before=$(host_state)
mkdir -p "$T/ns"
unshare --mount --propagation private bash "$0" --inside "$T" "$deb"
expect "the host after the test" "$before" "$(host_state)"
step "passed"
