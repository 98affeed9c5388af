#!/bin/sh
# usbscan --wait on a terminal shows a status line that it writes over in
# place; in a pipe there is nothing of it.
#
#   wait_status.sh USBSCAN TOPOLOGY WORK_DIR
set -eu
usbscan=$1
topology=$2
work=$3
mkdir -p "$work"

# script(1) runs usbscan on a pseudo-terminal and keeps what the terminal
# was sent. --wait 1 on a machine without a burning-mode device times out.
rc=0
script -qec "'$usbscan' --wait 1 --timeout 0.5 --interval 100 --topology '$topology'" "$work/terminal" \
    >/dev/null 2>&1 || rc=$?
if [ "$rc" -ne 4 ]; then
    echo "wait_status: on a terminal usbscan exited $rc, expected 4 (timeout)" >&2
    exit 1
fi
if ! grep -q "$(printf '\r')0 of 1 burning-mode devices, 1 s left" "$work/terminal"; then
    echo "wait_status: no status line on the terminal:" >&2
    cat -v "$work/terminal" >&2
    exit 1
fi

rc=0
"$usbscan" --wait 1 --timeout 0.3 --interval 100 --topology "$topology" >"$work/out" 2>"$work/err" || rc=$?
if [ "$rc" -ne 4 ] || grep -q "s left" "$work/out" "$work/err"; then
    echo "wait_status: in a pipe (exit $rc) usbscan wrote a status line:" >&2
    cat -v "$work/out" "$work/err" >&2
    exit 1
fi
echo "wait_status: a status line on the terminal, none in a pipe"
