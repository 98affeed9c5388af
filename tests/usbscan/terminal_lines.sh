#!/bin/sh
# What usbscan writes for a person at a terminal and never into a pipe.
# --burn-only names its columns on a line of its own.
# --wait on a terminal shows a status line that it writes over in
# place, only when its text changes, and clears at the end (two columns
# more, for a "^C" the terminal echoed after it); in a pipe there is nothing
# of it. The station has one board in burning mode and one not configured.
#
#   terminal_lines.sh USBSCAN TOPOLOGY WORK_DIR
set -eu
usbscan=$1
topology=$2
work=$3
mkdir -p "$work"
cr=$(printf '\r')

# script(1) runs usbscan on a pseudo-terminal and keeps what the terminal
# was sent. --wait 2 on this station times out.
rc=0
script -qec "'$usbscan' --wait 2 --timeout 0.5 --interval 100 --topology '$topology'" "$work/terminal" \
    >/dev/null 2>&1 || rc=$?
fail() {
    echo "terminal_lines: $1:" >&2
    cat -v "$work/terminal" >&2
    exit 1
}
[ "$rc" -eq 4 ] || fail "on a terminal usbscan exited $rc, expected 4 (timeout)"
status="1 of 2 burning-mode devices, 1 not configured, 1 s left"
shown=$(tr '\r' '\n' <"$work/terminal" | grep -c "^$status\$" || true)
[ "$shown" -ge 1 ] || fail "no status line on the terminal"
# Half a second at one-second steps: one text, written once.
[ "$shown" -eq 1 ] || fail "the status line was written $shown times"
blank=$(printf "%$(( ${#status} + 2 ))s" "")
grep -q "$cr$status$cr$blank$cr" "$work/terminal" || fail "the status line was not cleared"

script -qec "'$usbscan' --burn-only --topology '$topology'" "$work/terminal" >/dev/null 2>&1 ||
    fail "--burn-only on a terminal failed"
# The header on a line of its own, then the board (a terminal ends its
# lines with CR LF).
header=$(printf 'LOCATION\tHUB\tPORT\tDEVICE PATH\tPORT KEY')
grep -A1 "^$header$cr\$" "$work/terminal" | grep -q "	ROOT_HUB30#4&2a6d1c3b&0&0-3.1$cr\$" ||
    fail "--burn-only on a terminal: no header line above the board"

rc=0
"$usbscan" --wait 2 --timeout 0.3 --interval 100 --topology "$topology" >"$work/out" 2>"$work/err" || rc=$?
if [ "$rc" -ne 4 ] || grep -q "s left" "$work/out" "$work/err"; then
    echo "terminal_lines: in a pipe (exit $rc) usbscan wrote a status line:" >&2
    cat -v "$work/out" "$work/err" >&2
    exit 1
fi
echo "terminal_lines: --burn-only's header; --wait's status line once, cleared; none in a pipe"
