# shellcheck shell=sh
# Sourced by the watch benches: puts FROM in the place of the watched file
# TO (written beside it, then renamed, as an editor saves) and waits until
# the watch's output OUT has more lines than BEFORE, polling every 5 ms;
# fails naming WHAT after about 15 s.
#
#   switch_and_await FROM TO OUT BEFORE WHAT
switch_and_await() {
    cp "$1" "$2.next"
    mv "$2.next" "$2"
    waited=0
    while [ "$(wc -l <"$3")" -le "$4" ]; do
        waited=$((waited + 1))
        [ "$waited" -gt 3000 ] && { echo "no change line after $5" >&2; exit 1; }
        sleep 0.005
    done
}
