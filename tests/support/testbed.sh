# shellcheck shell=bash
# A real systemd to test on: a Debian 12 root built once with debootstrap and kept under
# /var/cache/morl-testbed, booted per test run with systemd-nspawn over a fresh overlay whose
# changes live in memory. Sourced by scripts/testbed and by the e2e tests that need systemd.
#
#   testbed_root          build the root unless it is there for the current package list;
#                         prints its path
#   testbed_boot          boot a fresh container over the root; sets TESTBED_PID (its init)
#   testbed_exec CMD...   run a command in the container (stdin, stdout, stderr passed through)
#   testbed_copy_in SRC DST   copy a host file into the container, mode kept
#   testbed_stop          poweroff, wait (bounded), kill on time-out; removes the overlay
#
# systemd is only ever booted inside the container, with a root of its own: its start-up
# empties /tmp, so it must never share the host's /tmp or /var.
# Needs root, debootstrap, systemd-nspawn (systemd-container) and nsenter.

TESTBED_CACHE=${TESTBED_CACHE:-/var/cache/morl-testbed}
# Everything the tests need, with the package's runtime dependencies, so that installing the
# package and running its kinds needs no network: the container has none.
TESTBED_PACKAGES=(
    systemd systemd-sysv dbus ca-certificates passwd login procps
    libstdc++6 libgcc-s1 libyaml-0-2 libssl3 libarchive13 init-system-helpers curl
    openssh-client
)
TESTBED_BOOT_TIMEOUT=${TESTBED_BOOT_TIMEOUT:-120}
TESTBED_STOP_TIMEOUT=${TESTBED_STOP_TIMEOUT:-60}

TESTBED_PID=
TESTBED_NSPAWN=
TESTBED_DIR=

testbed_log() { echo "testbed: $*" >&2; }

# The first Debian mirror the machine is configured with (deb822 or one-line sources).
testbed_mirror() {
    local uri
    uri=$(awk '/^URIs:/ && $2 !~ /security/ { print $2; exit }' \
        /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
    if [ -z "$uri" ]; then
        uri=$(awk '$1 == "deb" && $2 !~ /security/ && $2 ~ /^https?:/ { print $2; exit }' \
            /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
    fi
    echo "${uri:-http://deb.debian.org/debian}"
}

testbed_stamp() {
    printf '%s\n' bookworm minbase "${TESTBED_PACKAGES[@]}" | sha256sum | cut -d' ' -f1
}

testbed_root() {
    local root=$TESTBED_CACHE/root stamp want
    want=$(testbed_stamp)
    mkdir -p "$TESTBED_CACHE"
    # One builder at a time; the others wait and then find the root ready.
    exec {lock}>"$TESTBED_CACHE/lock"
    flock "$lock"
    stamp=$(cat "$TESTBED_CACHE/stamp" 2>/dev/null || true)
    if [ "$stamp" != "$want" ] || [ ! -x "$root/lib/systemd/systemd" ]; then
        local mirror new=$TESTBED_CACHE/root.new include
        mirror=$(testbed_mirror)
        include=$(
            IFS=,
            echo "${TESTBED_PACKAGES[*]}"
        )
        testbed_log "building the Debian 12 root from $mirror (once; a few minutes)"
        rm -rf -- "$new" "$TESTBED_CACHE/stamp"
        if ! debootstrap --variant=minbase --include="$include" bookworm "$new" "$mirror" \
            >"$TESTBED_CACHE/debootstrap.log" 2>&1; then
            testbed_log "debootstrap failed; see $TESTBED_CACHE/debootstrap.log"
            tail -n 20 "$TESTBED_CACHE/debootstrap.log" >&2
            rm -rf -- "$new"
            exec {lock}>&-
            return 1
        fi
        # A machine id of its own per boot: systemd writes one into the overlay at start.
        : >"$new/etc/machine-id"
        # Started by tests, never by the package's own scripts at build time.
        rm -rf -- "$root"
        mv -- "$new" "$root"
        echo "$want" >"$TESTBED_CACHE/stamp"
    fi
    exec {lock}>&-
    echo "$root"
}

# Boots a fresh container over the root. The overlay and its memory-backed upper layer exist
# only in a private mount namespace that dies with systemd-nspawn, so no mount outlives a run.
testbed_boot() {
    local root
    root=$(testbed_root) || return 1
    TESTBED_DIR=$(mktemp -d /tmp/morl-testbed-XXXXXX)
    mkdir -p "$TESTBED_DIR/mnt"
    unshare --mount --propagation private sh -c '
        set -e
        d=$1 root=$2
        mount -t tmpfs -o mode=0700 tmpfs "$d/mnt"
        mkdir "$d/mnt/upper" "$d/mnt/work" "$d/mnt/root"
        mount -t overlay overlay \
            -o "lowerdir=$root,upperdir=$d/mnt/upper,workdir=$d/mnt/work" "$d/mnt/root"
        exec systemd-nspawn -q -D "$d/mnt/root" --boot --register=no --keep-unit \
            --private-network --console=read-only
    ' testbed "$TESTBED_DIR" "$root" </dev/null >"$TESTBED_DIR/console.log" 2>&1 &
    TESTBED_NSPAWN=$!
    # The container's init is systemd-nspawn's child; then systemd must reach a settled state.
    local deadline=$((SECONDS + TESTBED_BOOT_TIMEOUT)) pid state
    while [ -z "$TESTBED_PID" ]; do
        for pid in $(pgrep -P "$TESTBED_NSPAWN" 2>/dev/null || true); do
            [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && TESTBED_PID=$pid
        done
        if [ -z "$TESTBED_PID" ]; then
            if ! kill -0 "$TESTBED_NSPAWN" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
                testbed_log "the container did not start: $(tail -n 20 "$TESTBED_DIR/console.log")"
                testbed_stop
                return 1
            fi
            sleep 0.1
        fi
    done
    # systemctl answers once systemd's own socket is there; before that it cannot connect.
    while [ ! -S "/proc/$TESTBED_PID/root/run/systemd/private" ] && [ $SECONDS -lt $deadline ] &&
        kill -0 "$TESTBED_PID" 2>/dev/null; do
        sleep 0.1
    done
    state=$(timeout $((deadline - SECONDS > 1 ? deadline - SECONDS : 1)) \
        nsenter -t "$TESTBED_PID" -a systemctl is-system-running --wait 2>&1) || true
    case $state in
    running | degraded) ;;
    *)
        testbed_log "systemd did not settle (${state:-no answer}):
$(tail -n 30 "$TESTBED_DIR/console.log")"
        testbed_exec systemctl --failed --no-pager >&2 || true
        testbed_stop
        return 1
        ;;
    esac
}

testbed_exec() {
    [ -n "$TESTBED_PID" ] || {
        testbed_log "no container"
        return 1
    }
    # A clean environment as a login would have; nothing of the host's leaks in.
    nsenter -t "$TESTBED_PID" -a -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}

testbed_copy_in() {
    local mode
    mode=$(stat -c %a -- "$1") || return 1
    testbed_exec sh -c 'umask 077 && cat >"$1" && chmod "$2" "$1"' sh "$2" "$mode" <"$1"
}

testbed_stop() {
    if [ -n "$TESTBED_NSPAWN" ]; then
        if [ -n "$TESTBED_PID" ] && kill -0 "$TESTBED_NSPAWN" 2>/dev/null; then
            # Without an answer from systemd, its signal for a clean poweroff.
            testbed_exec systemctl poweroff >/dev/null 2>&1 ||
                kill -s RTMIN+4 "$TESTBED_PID" 2>/dev/null || true
        fi
        local deadline=$((SECONDS + TESTBED_STOP_TIMEOUT))
        while kill -0 "$TESTBED_NSPAWN" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
            sleep 0.2
        done
        if kill -0 "$TESTBED_NSPAWN" 2>/dev/null; then
            testbed_log "the container did not power off in ${TESTBED_STOP_TIMEOUT}s: killed"
            # Killing a pid namespace's init ends every process in it; nspawn follows.
            [ -z "$TESTBED_PID" ] || kill -KILL "$TESTBED_PID" 2>/dev/null || true
            kill -KILL "$TESTBED_NSPAWN" 2>/dev/null || true
        fi
        wait "$TESTBED_NSPAWN" 2>/dev/null || true
    fi
    TESTBED_NSPAWN=
    TESTBED_PID=
    if [ -n "$TESTBED_DIR" ]; then
        rm -rf -- "$TESTBED_DIR"
        TESTBED_DIR=
    fi
}

# testbed_test_on_host SELF PACKAGE [ARG]...: the host's half of a test-bed test. Boots a
# fresh container, copies PACKAGE and the test script SELF in, runs "SELF --inside ARG..."
# there, and powers the container off. The test defines step and fail.
testbed_test_on_host() {
    local self=$1 deb started name
    deb=$(readlink -f -- "$2")
    shift 2
    [ -f "$deb" ] || fail "no package at $deb"
    name=$(basename "$self")
    trap testbed_stop EXIT
    trap 'exit 130' INT TERM
    started=$SECONDS
    testbed_root >/dev/null
    step "root ready in $((SECONDS - started))s"
    started=$SECONDS
    testbed_boot
    step "booted in $((SECONDS - started))s"
    started=$SECONDS
    testbed_copy_in "$deb" /root/morl.deb
    testbed_copy_in "$self" "/root/$name"
    testbed_exec bash "/root/$name" --inside "$@"
    step "tests in the container took $((SECONDS - started))s"
    testbed_stop
    step "passed"
}
