# Shared by the watch drivers (watch_session.sh, hostile_watch.sh,
# history_session.sh, learn_session.sh), sourced after they set err
# (usbscan's standard error), out (its output), pid (the watch's), steps (the
# folder of step files) and file (the topology the watch reads).
# shellcheck shell=sh disable=SC2154

lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
more_lines_than() { [ "$(lines "$out")" -gt "$1" ]; }

# put STEP [FILE]: replaces the topology (FILE, else $file) with a step in
# one move, as a careful writer does.
put() {
    put_target=${2:-$file}
    cp "$steps/$1.json" "$put_target.new"
    mv "$put_target.new" "$put_target"
}
scans() { grep -c '^\[I\] Scan usb device' "$err" 2>/dev/null || true; }

# until_true CONDITION...: polls for up to 10 s.
until_true() {
    n=0
    while ! "$@"; do
        n=$((n + 1))
        [ "$n" -gt 200 ] && return 1
        sleep 0.05
    done
}
watching() { grep -q '^usbscan: watching' "$err" 2>/dev/null; }
gone() { ! kill -0 "$pid" 2>/dev/null; }
