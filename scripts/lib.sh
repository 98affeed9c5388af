# Shared helpers for the build and test scripts (sourced, not run).
VORN_JOBS=${VORN_JOBS:-$(nproc 2>/dev/null || echo 2)}

vorn_section() { printf '\n== %s\n' "$*"; }

vorn_apt_update() {
    [ "${VORN_NO_APT:-0}" = 1 ] && return 0
    [ "$(id -u)" = 0 ] || return 0
    [ -f /tmp/.vorn-apt-updated ] && return 0
    apt-get update -qq && touch /tmp/.vorn-apt-updated
}

# vorn_apt pkg...: installs the packages that are not yet installed.
vorn_apt() {
    [ "${VORN_NO_APT:-0}" = 1 ] && return 0
    missing=""
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "missing packages:$missing (install them, or run as root)" >&2
        return 1
    fi
    vorn_apt_update
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

VORN_NATIVE_PACKAGES="cmake ninja-build g++ make pkg-config nlohmann-json3-dev googletest libgtest-dev libgmock-dev libudev-dev"

# vorn_native_build [target...]: configures and builds the plain native
# build that several stages share (build/ci-native); all targets by default.
VORN_NATIVE_BUILD=build/ci-native
vorn_native_build() {
    cmake -S . -B "$VORN_NATIVE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    if [ $# -gt 0 ]; then
        cmake --build "$VORN_NATIVE_BUILD" -j "$VORN_JOBS" --target "$@"
    else
        cmake --build "$VORN_NATIVE_BUILD" -j "$VORN_JOBS"
    fi
}
