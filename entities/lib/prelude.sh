# shellcheck shell=sh disable=SC2154  # $kind and $lib are set by the kind that sources it
# The prelude of the shell kinds, sourced by each as its first step after it has set $kind
# and found this directory ($lib):
#   kind=package
#   PATH=/usr/sbin:/usr/bin:/sbin:/bin
#   lib=$(dirname -- "$(readlink -f -- "$0")")/lib
#   [ -r "$lib/prelude.sh" ] || lib=/usr/lib/morl/entities/lib
#   . "$lib/prelude.sh"
#
# How the daemon runs a kind (every kind, this one included):
#   /etc/morl/entities/<kind> <action> <id>
# where the action is create, update, compare or delete, with exactly three variables and
# nothing else in the environment (no PATH):
#   MORL_DOCUMENT      the document to apply: a file in the daemon's normalised form, which
#                      may begin with a line "---"
#   MORL_OLD_DOCUMENT  the document applied before (only on an update after a change)
#   MORL_PWD           the project's directory, as the client gave it
# Everything printed, on standard output or standard error, streams to the client line by
# line. Exit status 0 means done; for compare it means "the machine matches", and anything
# else means drift, after which the daemon runs an update.
#
# It leaves $action and $id set, and the functions check_fields and field. Values from a document are printed
# with printf '%s\n', never with echo, which would read backslashes in them as escapes.

set -eu

# Nothing is inherited from the daemon: PATH (set before, to find this file), and a umask for
# what gets created. The
# daemon runs with umask 077 so that only root reaches its socket; what a kind creates must
# not inherit that.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022
LC_ALL=C
export LC_ALL

action=${1-}
id=${2-}

# field NAME TYPE prints the checked field. Fields are read with morl-field, which uses the
# daemon's own document reader (quotes, escapes, literal blocks and a leading "---" are read
# exactly) and checks each field's type; a missing or ill-typed field makes it print why and
# fail, and the kind then stops with status 2 before touching anything.
field() {
    "$lib/morl-field" "${MORL_DOCUMENT-}" "$@"
}

# check_fields TABLE checks the whole document against the kind's field table (JSON, as
# share/morl/kinds/<kind>.json has it) before anything is touched: a field it does not know,
# a missing one, a value of the wrong type. What is wrong is printed, and the kind stops with
# status 2. A delete lets fields it does not know be, so that what was applied can go.
check_fields() {
    printf '%s\n' "$1" | "$lib/morl-field" --check - "${MORL_DOCUMENT-}" "$action" || exit 2
}

# The one line a delete ends with, in the form of every shipped kind (entities/entity.h), which
# the client counts; each prints through the kind's own say, "<kind> <subject>: ...":
#   removed [DETAIL]   it undid what the create did ("removed", "removed (DETAIL)")
#   already_gone       there was nothing left to undo
#   kept REASON        it left the thing on purpose ("kept: REASON")
removed() { say "removed${1:+ ($1)}"; }
already_gone() { say "already gone"; }
kept() { say "kept: $1"; }

# drift DIFFERENCE: a compare's finding, said through the kind's say; the compare then exits 1.
# A compare that stops on anything else could not tell, and exits 2 (or the status of a
# refusal), never the 1 of drift.
drift() {
    say "$1"
    drifted=yes
    exit 1
}

if [ "$action" = compare ]; then
    trap 'status=$?; [ "$status" != 1 ] || [ "${drifted-}" = yes ] || exit 2' EXIT
fi

case $action in
create | update | compare | delete) ;;
*)
    printf '%s\n' "$kind $id: error: unknown action \"$action\""
    exit 2
    ;;
esac
