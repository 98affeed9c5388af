# Shared by the watch drivers (watch_session.sh, hostile_watch.sh), sourced
# after they set err (usbscan's standard error) and pid (the watch's).
# shellcheck shell=sh disable=SC2154

lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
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
