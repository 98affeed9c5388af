#!/bin/sh
# What usbscan writes for a person at a terminal and never into a pipe.
# --burn-only is a table whose columns line up, fitted to the terminal.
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

# --burn-only on a terminal: a table, the port key and serial first, its
# columns lined up under the header, no device path (that is -v's), no
# row wider than the terminal (COLUMNS, as script(1) gives no size).
burn_table() {
    script -qec "COLUMNS=$1 '$usbscan' --burn-only $2 --topology '$topology'" "$work/terminal" >/dev/null 2>&1 ||
        fail "--burn-only $2 on a terminal failed"
    # script(1) may frame what it kept with lines of its own.
    tr -d "$cr" <"$work/terminal" | grep -v -e '^Script started' -e '^Script done' -e '^$' >"$work/table" || true
}
burn_table 80 ""
[ "$(sed -n 1p "$work/table")" = "PORT KEY                       SERIAL     HUB  PORT  DEVICE" ] ||
    fail "--burn-only on a terminal: the header"
[ "$(sed -n 2p "$work/table")" = "ROOT_HUB30#4&2a6d1c3b&0&0-3.1  X3-000418    2     1  Vorn X3 burner" ] ||
    fail "--burn-only on a terminal: the board's row under the header"
[ "$(wc -l <"$work/table")" -eq 2 ] || fail "--burn-only on a terminal: more than the header and the board"
burn_table 80 -v
grep -q '^    \\\\?\\USB#VID_5A17&PID_C003#X3-000418#' "$work/table" || fail "--burn-only -v: no device path"
burn_table 40 ""
[ "$(sed -n 2p "$work/table")" = "ROOT_HUB30#4&2a6d1c3b&0&0-3.1  X3-00041…" ] ||
    fail "--burn-only at 40 columns: the row not cut to fit"

rc=0
"$usbscan" --wait 2 --timeout 0.3 --interval 100 --topology "$topology" >"$work/out" 2>"$work/err" || rc=$?
if [ "$rc" -ne 4 ] || grep -q "s left" "$work/out" "$work/err"; then
    echo "terminal_lines: in a pipe (exit $rc) usbscan wrote a status line:" >&2
    cat -v "$work/out" "$work/err" >&2
    exit 1
fi
echo "terminal_lines: --burn-only's table; --wait's status line once, cleared; none in a pipe"
