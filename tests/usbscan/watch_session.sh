#!/bin/sh
# usbscan --watch and --wait on a described machine whose file is rewritten
# under them, step by step as a burn station changes:
#   watch_session.sh USBSCAN TOPOLOGIES WORK GOLDEN PHASE
# TOPOLOGIES holds the steps (0-idle.json, 1-..., in order), GOLDEN the
# change lines expected for them, without their time. PHASE is one of
#   sequence  every step rewritten, one rescan each (inotify)
#   polled    the same, the file compared at every interval
#   burst     three rewrites within the settle time: one rescan, then idle
#   signals   SIGINT and SIGTERM end it with 0 (an interrupted --wait with
#             4); the fallback message
#   wait      --wait 2 returns on the second board's arrival
set -eu
usbscan=$1 steps=$2 work=$3 golden=$4 phase=$5
rm -rf "$work"
mkdir -p "$work"
file=$work/station.json
out=$work/out
err=$work/err
pid=

fail() {
    echo "FAIL ($phase): $*" >&2
    for f in "$out" "$err"; do
        [ -f "$f" ] && { echo "--- $f"; cat "$f"; } >&2
    done
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    exit 1
}


# shellcheck source-path=SCRIPTDIR source=watch_lib.sh
. "$(dirname "$0")/watch_lib.sh"
scans_are() { [ "$(scans)" -ge "$1" ]; }

start() {
    put 0-idle
    # The last run's "watching" line must not be taken for this one's: the
    # redirections below are made in the child, some time after it starts.
    rm -f "$out" "$err"
    "$usbscan" "$@" --topology "$file" >"$out" 2>"$err" &
    pid=$!
}

stop() {
    kill "-$1" "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" = 0 ] || fail "SIG$1 gave exit $status, not 0"
    pid=
}

# The change lines without their time, with the work folder's name out.
changes() { sed -e 's/^[^ ]*  //' "$out"; }

run_steps() {
    until_true watching || fail "no 'watching' line"
    for step in 1-unconfigured 2-configured 3-second-board 4-hub-unplugged 5-hub-back 6-board-left; do
        before=$(lines "$out")
        put "$step"
        until_true more_lines_than "$before" || fail "no change line after $step"
        sleep 0.1
    done
    stop INT
    changes >"$work/changes"
    diff -u "$golden" "$work/changes" || fail "the change lines differ from $golden"
}

case $phase in
sequence)
    start --watch --quiet --log --settle 50
    run_steps
    ;;
polled)
    # No inotify: the file's size and time, compared every 30 ms.
    start --watch --quiet --log --settle 50 --events=poll --interval 30
    run_steps
    ;;
burst)
    start --watch --quiet --log --settle 400
    until_true watching || fail "no 'watching' line"
    put 1-unconfigured
    put 2-configured
    put 3-second-board
    until_true more_lines_than 0 || fail "no change line after the burst"
    # Idle: five settle times without a rescan.
    sleep 2
    [ "$(scans)" = 2 ] || fail "$(scans) scans for one burst, not 2 (the first and one rescan)"
    stop TERM
    # One diff from the idle station straight to the third step.
    changes >"$work/changes"
    diff -u "$golden" "$work/changes" || fail "the burst's change lines differ from $golden"
    ;;
signals)
    start --watch --log
    until_true watching || fail "no 'watching' line"
    stop INT
    grep -q '^Station USB controller' "$out" || fail "the first scan's tree is missing"
    start --watch --json --quiet --log
    until_true watching || fail "no 'watching' line"
    stop TERM
    [ ! -s "$out" ] || fail "--quiet printed something"
    # An interrupted --wait is no success: exit 4, and how far it got.
    start --wait 3 --timeout 30 --burn-only --log
    until_true watching || fail "no 'watching' line"
    kill -INT "$pid"
    status=0
    wait "$pid" || status=$?
    pid=
    [ "$status" = 4 ] || fail "an interrupted --wait exited with $status, not 4"
    grep -q '^usbscan: interrupted: 0 of 3 burning-mode devices present$' "$err" || fail "no 'interrupted' message"
    # No events asked for: polling, said once on standard error. The
    # machine is this one, whatever it has.
    status=0
    "$usbscan" --watch --quiet --events=poll --interval 40 --timeout 0.3 >"$out" 2>"$err" || status=$?
    [ "$status" = 0 ] || fail "the polling watch exited with $status"
    [ "$(grep -c 'no change notifications' "$err")" = 1 ] || fail "the fallback is not said exactly once"
    grep -q '^usbscan: no change notifications (--events=poll); a rescan every 40 ms$' "$err" ||
        fail "the fallback message is not as documented"
    ;;
wait)
    start --wait 2 --burn-only --settle 50 --timeout 20 --log
    until_true watching || fail "no 'watching' line"
    put 2-configured
    until_true scans_are 2 || fail "no rescan after the first board"
    sleep 0.3
    kill -0 "$pid" 2>/dev/null || fail "--wait 2 returned with one board present"
    put 3-second-board
    until_true gone || fail "--wait 2 did not return after the second board"
    status=0
    wait "$pid" || status=$?
    pid=
    [ "$status" = 0 ] || fail "--wait 2 exited with $status"
    [ "$(lines "$out")" = 2 ] || fail "--wait 2 printed $(lines "$out") burning-mode devices, not 2"
    ;;
*)
    fail "unknown phase"
    ;;
esac
echo "ok: $phase"
