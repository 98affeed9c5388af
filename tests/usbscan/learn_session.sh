#!/bin/sh
# usbscan --learn on a described machine whose file is rewritten as an
# operator moves one board from port to port:
#   learn_session.sh USBSCAN TOPOLOGIES WORK
# First three slots are learned into a new station file (the hub gets a
# label too); then, with one label changed by hand, a second session learns
# two more and keeps every label the file had.
set -eu
usbscan=$1 steps=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
file=$work/machine.json
station=$work/station.json
out=$work/out
err=$work/err
pid=

fail() {
    echo "FAIL (learn): $*" >&2
    for f in "$out" "$err" "$station"; do
        [ -f "$f" ] && { echo "--- $f"; cat "$f"; } >&2
    done
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    exit 1
}

# board PORT: the station with the one board on port PORT (1-4) of its
# hub, or none (0); written in one step.
board() {
    python3 - "$steps" "$1" "$file.new" <<'PY'
import json, sys
steps, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
idle = json.load(open(steps + "/0-idle.json"))
board = json.load(open(steps + "/2-configured.json"))["hostControllers"][0]["rootHub"]["ports"][0]["hub"]["ports"][1]
ports = idle["hostControllers"][0]["rootHub"]["ports"][0]["hub"]["ports"]
if port:
    ports[port - 1] = board
json.dump(idle, open(out, "w"))
PY
    mv "$file.new" "$file"
}

# shellcheck source-path=SCRIPTDIR source=watch_lib.sh
. "$(dirname "$0")/watch_lib.sh"
said() { grep -q "$1" "$out"; }

# learn SLOTS PORT...: a session that moves the board over PORTs.
learn() {
    slots=$1
    shift
    board 0
    rm -f "$out" "$err"
    "$usbscan" --learn --slots "$slots" --settle 20 --log --topology "$file" --station-file "$station" >"$out" 2>"$err" &
    pid=$!
    until_true watching || fail "the learning did not start"
    n=0
    for port in "$@"; do
        n=$((n + 1))
        board "$port"
        until_true said ": seen at ROOT_HUB30#4&2a6d1c3b&0&0-1.$port" || fail "port $port not learned"
        board 0
    done
    status=0
    wait "$pid" || status=$?
    pid=
    [ "$status" = 0 ] || fail "--learn ended with $status"
}

key='ROOT_HUB30#4&2a6d1c3b&0&0-1'
learn 3 1 3 2
grep -q "^Wrote $station: 3 slots learned.$" "$out" || fail "no word of the file written"
python3 - "$station" "$key" <<'PY' || fail "the first session's file"
import json, sys
doc, key = json.load(open(sys.argv[1])), sys.argv[2]
assert doc["ports"] == {key + ".1": "Slot 1", key + ".3": "Slot 2", key + ".2": "Slot 3"}, doc
assert doc["hubs"] == {key: "Fixture A"}, doc
# Labels changed by hand are the operator's from now on.
doc["ports"][key + ".3"] = "Console"
doc["hubs"][key] = "Bench left"
doc["name"] = "Bench"
json.dump(doc, open(sys.argv[1], "w"))
PY
# The second session: the board at 3 (labelled by hand), then at 4 (new).
learn 2 3 4
grep -q "^Console: seen at $key.3 (its label kept)$" "$out" || fail "the hand's label not kept"
python3 - "$station" "$key" <<'PY' || fail "the second session's file"
import json, sys
doc, key = json.load(open(sys.argv[1])), sys.argv[2]
assert doc["name"] == "Bench", doc
assert doc["hubs"] == {key: "Bench left"}, doc
assert doc["ports"] == {key + ".1": "Slot 1", key + ".3": "Console", key + ".2": "Slot 3", key + ".4": "Slot 2"}, doc
PY
# What it wrote is a station file usbscan reads.
"$usbscan" --station-file "$station" --topology "$file" >"$out" 2>"$err" || fail "the file written is refused"
grep -q "Station Bench: 0 of 4 slots burning, 4 waiting." "$out" || fail "the layout learned is not the station's"
echo "ok (learn)"
