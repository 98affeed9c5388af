#!/bin/sh
# usbscan --watch --history on a described machine whose file is rewritten
# under it, and `usbscan history` reading what it kept:
#   history_session.sh USBSCAN TOPOLOGIES WORK PHASE
# TOPOLOGIES holds the watch steps (0-idle.json, ...). PHASE is one of
#   session  the steps once: every change is in the file, the reports tell
#            them; a report reads while the watch writes
#   kill     SIGKILL in the middle of a burst: every row a reader saw
#            committed is there after, and the file passes integrity_check
#   full     a file-size limit (ulimit -f) reached mid-watch: said once,
#            the watch goes on, the file stays sound
#   locked   another process holds the file's lock: said once, the watch
#            goes on, and writes again once the lock is gone
#   corrupt  a file that is not a database: said once, the watch goes on
# python3's sqlite3 module plays the other process and checks the file.
set -eu
usbscan=$1 steps=$2 work=$3 phase=$4
rm -rf "$work"
mkdir -p "$work"
file=$work/station.json
db=$work/history.sqlite
out=$work/out
err=$work/err
pid=
helper=

fail() {
    echo "FAIL ($phase): $*" >&2
    for f in "$out" "$err"; do
        [ -f "$f" ] && { echo "--- $f"; cat "$f"; } >&2
    done
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    [ -n "$helper" ] && kill -KILL "$helper" 2>/dev/null
    exit 1
}


# shellcheck source-path=SCRIPTDIR source=watch_lib.sh
. "$(dirname "$0")/watch_lib.sh"

# start [ULIMIT]: the watch, with the history, in the background.
start() {
    put 0-idle
    rm -f "$out" "$err"
    if [ -n "${1:-}" ]; then
        (ulimit -f "$1" && exec "$usbscan" --watch -q --log --settle 20 --topology "$file" --history="$db") \
            >"$out" 2>"$err" &
    else
        "$usbscan" --watch -q --log --settle 20 --topology "$file" --history="$db" >"$out" 2>"$err" &
    fi
    pid=$!
    until_true watching || fail "the watch did not start"
}

stop() {
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    pid=
    [ "$status" = 0 ] || fail "SIGTERM gave exit $status, not 0"
}

# step NAME: rewrites the file and waits for the watch's lines.
step() {
    before=$(lines "$out")
    put "$1"
    until_true more_lines_than "$before" || fail "no change line after step $1"
}

sql() { python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); print(c.execute(sys.argv[2]).fetchone()[0])' "$db" "$1"; }
sound() {
    [ "$(sql 'PRAGMA integrity_check')" = ok ] || fail "the file fails integrity_check"
}
history_errors() { grep -c "^usbscan: history $db: $1" "$err" || true; }

case $phase in
session)
    start
    for s in 1-unconfigured 2-configured 3-second-board 4-hub-unplugged 5-hub-back 6-board-left; do
        step "$s"
        # A report while the watch writes: it reads, and the watch goes on.
        "$usbscan" history events --history="$db" --csv >"$work/during.csv" || fail "a report during the watch failed"
    done
    stop
    changes=$(lines "$out")
    # Every change line is a row, and so is what the first scan found (the hub).
    [ "$(sql "SELECT count(*) FROM changes WHERE change != 'present'")" = "$changes" ] ||
        fail "$changes change lines, but $(sql "SELECT count(*) FROM changes") rows"
    sound
    "$usbscan" history --history="$db" --csv | cut -d, -f1,3,5 >"$work/ports.csv"
    printf '%s\n' 'port,boards,faults' 'ROOT_HUB30#4&2a6d1c3b&0&0-1,0,0' 'ROOT_HUB30#4&2a6d1c3b&0&0-1.2,2,0' \
        'ROOT_HUB30#4&2a6d1c3b&0&0-1.4,2,0' 'ROOT_HUB30#4&2a6d1c3b&0&0-2,0,0' >"$work/ports.expected"
    cmp -s "$work/ports.csv" "$work/ports.expected" || fail "ports report: $(cat "$work/ports.csv")"
    "$usbscan" history events --history="$db" --port 'ROOT_HUB30#4&2a6d1c3b&0&0-1.2' --json >"$work/port.json"
    python3 - "$work/port.json" <<'EOF' || fail "events of one port: $(cat "$work/port.json")"
import json, sys
rows = json.load(open(sys.argv[1]))
assert [r["change"] for r in rows] == ["device-arrived", "burn-changed", "burn-left", "burn-arrived", "burn-left"], rows
assert rows[1]["before"] == "notConfigured" and rows[1]["after"] == "burning", rows[1]
EOF
    ;;
kill)
    start
    # A reader keeps what it sees committed, while the watch is hit by a
    # burst of rewrites; the watch is killed in the middle of it.
    python3 - "$db" "$work/seen" <<'EOF' &
import sqlite3, sys, time
seen = set()
end = time.time() + 3
while time.time() < end:
    try:
        c = sqlite3.connect(sys.argv[1], timeout=5)
        seen.update(c.execute("SELECT id, t, change, port_key FROM changes").fetchall())
        c.close()
    except sqlite3.Error:
        pass
    with open(sys.argv[2] + ".new", "w") as f:
        f.write("\n".join("|".join(map(str, r)) for r in sorted(seen)))
    time.sleep(0.01)
EOF
    helper=$!
    i=0
    while [ "$i" -lt 40 ]; do
        put 2-configured
        sleep 0.02
        put 3-second-board
        sleep 0.02
        i=$((i + 1))
        if [ "$i" = 25 ]; then
            kill -KILL "$pid"
            wait "$pid" 2>/dev/null || true
            pid=
        fi
    done
    wait "$helper" || fail "the reader failed"
    helper=
    mv "$work/seen.new" "$work/seen"
    [ -s "$work/seen" ] || fail "the reader saw no row committed"
    sound
    python3 - "$db" "$work/seen" <<'EOF' || fail "rows committed before the kill are gone"
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
now = set("|".join(map(str, r)) for r in c.execute("SELECT id, t, change, port_key FROM changes"))
seen = [l for l in open(sys.argv[2]).read().split("\n") if l]
lost = [l for l in seen if l not in now]
assert not lost, lost[:5]
print(len(seen), "rows seen committed,", len(now), "in the file")
EOF
    ;;
full)
    # The file and its tables first, without a limit.
    start
    step 1-unconfigured
    stop
    # Then a limit that the log of changes passes after a few commits.
    start 128
    i=0
    while [ "$i" -lt 30 ]; do
        step 2-configured
        step 3-second-board
        i=$((i + 1))
    done
    stop
    [ "$(history_errors '.*while it lasts')" = 1 ] || fail "not one message of the fault"
    # SQLite says "disk I/O error" for a write past the limit, "database or
    # disk is full" for a full disk.
    grep -Eq "^usbscan: history $db: (disk I/O error|database or disk is full).*the watch goes on" "$err" ||
        fail "no message of the write that failed"
    grep -q "^usbscan: history $db: [0-9]* changes were not written" "$err" || fail "no count of what was lost"
    [ "$(lines "$out")" -ge 60 ] || fail "the watch did not go on"
    sound
    ;;
locked)
    start
    step 1-unconfigured
    python3 - "$db" "$work/locked" <<'EOF' &
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN EXCLUSIVE")
open(sys.argv[2], "w").close()
time.sleep(5)
c.execute("COMMIT")
EOF
    helper=$!
    until_true test -f "$work/locked" || fail "the lock was not taken"
    step 2-configured
    step 3-second-board
    wait "$helper"
    helper=
    step 4-hub-unplugged
    stop
    [ "$(history_errors 'database is locked')" = 1 ] || fail "not one message of the lock"
    [ "$(sql "SELECT count(*) FROM changes WHERE change = 'hub-left'")" = 1 ] || fail "not written again after the lock"
    sound
    ;;
corrupt)
    head -c 65536 /dev/urandom >"$db"
    start
    step 1-unconfigured
    step 2-configured
    stop
    grep -q "^usbscan: history $db: file is not a database; the watch goes on without its history" "$err" ||
        fail "no message of the file"
    [ "$(grep -c "$db" "$err")" = 2 ] || fail "more than the fault and the count of what was lost"
    ;;
*)
    fail "no phase $phase"
    ;;
esac
echo "ok ($phase)"
