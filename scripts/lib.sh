# shellcheck shell=sh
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
    # shellcheck disable=SC2086 # one word per package
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

# usbscan --mqtt's tests start brokers of their own (the package's service
# is never used), subscribe with paho-mqtt and make certificates.
VORN_MQTT_TEST_PACKAGES="mosquitto mosquitto-clients python3-paho-mqtt openssl"
# usbscan --watch --top is tested in a tmux of its own.
VORN_NATIVE_PACKAGES="cmake ninja-build g++ make pkg-config nlohmann-json3-dev googletest libgtest-dev libgmock-dev libudev-dev libmosquitto-dev libsqlite3-dev tmux $VORN_MQTT_TEST_PACKAGES"
# What CPack's Debian packages need besides: dpkg-shlibdeps, file for
# telling programs from data, and pandoc for usbscan's man page (groff sets
# it as man shows it, for its test).
VORN_DEB_PACKAGES="dpkg-dev file pandoc groff-base"

# The C interface's bindings and their tests: Python (Debian's pytest, and
# mypy for the package's type hints) and Mono for the C# file; python3 also
# compares the hosts' trees with usbscan's.
VORN_BINDING_PACKAGES="python3 python3-pytest python3-mypy mono-mcs mono-runtime"
# The Python package's wheels, built offline with the distribution's
# setuptools and installed into a fresh venv by the tests.
VORN_WHEEL_PACKAGES="python3 python3-pip python3-setuptools python3-wheel python3-venv"

# vorn_apt_native [pkg...]: the native build's packages and the given ones;
# vorn_apt_deb [pkg...]: what the Debian packages need besides;
# vorn_apt_bindings [pkg...]: what the bindings' tests need;
# vorn_apt_wheel: what the wheels need.
# shellcheck disable=SC2120 # the packages are optional
vorn_apt_native() {
    # shellcheck disable=SC2086 # one word per package
    vorn_apt $VORN_NATIVE_PACKAGES "$@"
}
# shellcheck disable=SC2120 # the packages are optional
vorn_apt_deb() {
    # shellcheck disable=SC2086 # one word per package
    vorn_apt $VORN_DEB_PACKAGES "$@"
}
# shellcheck disable=SC2120 # the packages are optional
vorn_apt_bindings() {
    # shellcheck disable=SC2086 # one word per package
    vorn_apt $VORN_BINDING_PACKAGES "$@"
}
vorn_apt_wheel() {
    # shellcheck disable=SC2086 # one word per package
    vorn_apt $VORN_WHEEL_PACKAGES
}
# x86-64: the 64-bit C library and wine64; llvm: llvm-dlltool (the MSVC
# import library) and llvm-readobj; lld and clang: an MSVC-style host
# (clang-cl of clang-tools, lld-link) linked against that import library.
VORN_WINDOWS_PACKAGES="cmake ninja-build g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 googletest nlohmann-json3-dev g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 llvm lld clang-tools"

# vorn_native_build [target...]: configures and builds the plain native
# build that several stages share (build/ci-native); all targets by default.
VORN_NATIVE_BUILD=build/ci-native
# shellcheck disable=SC2120 # the targets are optional
vorn_native_build() {
    cmake -S . -B "$VORN_NATIVE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON >/dev/null
    if [ $# -gt 0 ]; then
        cmake --build "$VORN_NATIVE_BUILD" -j "$VORN_JOBS" --target "$@"
    else
        cmake --build "$VORN_NATIVE_BUILD" -j "$VORN_JOBS"
    fi
}

# vorn_wine_session BUILD [win32|win64]: one Wine server for the rest of
# the calling script (or until the next session), with its prefix in BUILD
# (32-bit unless win64 is given), booted before CTest starts: booting
# starts services that would inherit CTest's pipes and keep it waiting.
# Nothing of Wine may hold the script's output either.
vorn_wine_session() {
    if [ -n "${WINEPREFIX:-}" ]; then
        wineserver -k </dev/null >/dev/null 2>&1 || true
    fi
    WINEPREFIX="$(pwd)/$1/wine-prefix"
    WINEDEBUG=-all
    WINEARCH=${2:-win32}
    export WINEPREFIX WINEDEBUG WINEARCH
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT INT TERM
    if [ "$WINEARCH" = win64 ]; then
        /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1
    else
        wine cmd /c exit </dev/null >/dev/null 2>&1
    fi
}

# vorn_apt_windows: the cross toolchain and 32-bit Wine; wine32 comes from
# the i386 architecture, which a fresh machine lacks.
vorn_apt_windows() {
    if [ "${VORN_NO_APT:-0}" != 1 ] && [ "$(id -u)" = 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
        apt-get update -qq
    fi
    # shellcheck disable=SC2086 # one word per package
    vorn_apt $VORN_WINDOWS_PACKAGES
}

# vorn_windows64_build [target...]: the 64-bit C library and what tests it
# under wine64 (build/ci-windows64): the C hosts, usbscan.exe they are held
# against, the harnesses of the DLL's and usbscan.exe's imports, the MSVC
# import library;
# nothing else of the tree. The zip of vorn_windows_build takes its library.
VORN_WINDOWS64_BUILD=build/ci-windows64
VORN_WINDOWS64_TARGETS="vornusbscan vornusbscan_msvc_lib vorn_capi_tree_host vorn_capi_tree_host_utf8 vorn_capi_harness vorn_usbscan_setupapi usbscan"
vorn_windows64_build() {
    cmake --no-warn-unused-cli -S . -B "$VORN_WINDOWS64_BUILD" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON >/dev/null
    if [ $# -eq 0 ]; then
        # shellcheck disable=SC2086 # one word per target
        set -- $VORN_WINDOWS64_TARGETS
    fi
    cmake --build "$VORN_WINDOWS64_BUILD" -j "$VORN_JOBS" --target "$@"
}

# vorn_windows_build [target...]: configures and builds the Windows cross
# build that several stages share (build/ci-windows); all targets by default.
VORN_WINDOWS_BUILD=build/ci-windows
# shellcheck disable=SC2120 # the targets are optional
vorn_windows_build() {
    # Its install (and zip) takes the 64-bit C library of vorn_windows64_build.
    cmake --no-warn-unused-cli -S . -B "$VORN_WINDOWS_BUILD" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake \
        -DVORN_WINDOWS64_CAPI_DIR="$(pwd)/$VORN_WINDOWS64_BUILD/src/capi" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON >/dev/null
    if [ $# -gt 0 ]; then
        cmake --build "$VORN_WINDOWS_BUILD" -j "$VORN_JOBS" --target "$@"
    else
        cmake --build "$VORN_WINDOWS_BUILD" -j "$VORN_JOBS"
    fi
}
