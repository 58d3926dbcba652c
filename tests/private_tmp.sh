#!/usr/bin/env bash
# Runs one test program (with its arguments) in a temporary folder of its own,
# handed to it as $TMPDIR, and leaves nothing behind: a test whose process
# ended early (a death test, a host killed on purpose) cannot clean up after
# itself, so the folder is removed here once the program has ended. A process
# that the test started and that still runs then (its $TMPDIR or its working
# directory inside the folder) is killed, and fails the test: every test ends
# and waits for its children, also when it fails.
#   tests/private_tmp.sh PROGRAM [ARGS...]     exits with PROGRAM's status
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/brackenfold-test-XXXXXX") || exit 1
# A test that runs a child as another user reaches its own folders inside.
chmod 0711 "$dir"

# Only the test has the folder in its environment, so that the search for
# leftovers below does not find the script's own commands.
# Job control, so that the program starts with the signal dispositions that
# this script was given: a background job of a script otherwise starts with
# SIGINT and SIGQUIT ignored.
set -m
TMPDIR=$dir "$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' INT TERM
while :; do
    wait "$child"
    status=$?
    # wait returns early when a trapped signal arrives; the child may still run.
    kill -0 "$child" 2>/dev/null || break
done
trap - INT TERM

# The processes that the run left: found by their environment or their
# working directory, wherever they were reparented.
leftovers() {
    {
        grep -lzxF "TMPDIR=$dir" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
        for cwd in /proc/[0-9]*/cwd; do
            case "$(readlink "$cwd" 2>/dev/null)" in "$dir" | "$dir"/*) echo "$cwd" | cut -d/ -f3 ;; esac
        done
    } | sort -un
}
left=$(leftovers)
if [ -n "$left" ]; then
    echo "private_tmp: the test left processes running:" >&2
    for pid in $left; do
        echo "  $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
        kill -KILL "$pid" 2>/dev/null
    done
    for _ in $(seq 50); do
        [ -z "$(leftovers)" ] && break
        sleep 0.1
    done
    [ "$status" -eq 0 ] && status=1
fi
chmod -R u+rwX "$dir" 2>/dev/null
rm -rf "$dir"
exit "$status"
