#!/bin/sh
# The native suite once more under valgrind's memcheck: any invalid read or
# write, use of an uninitialised value, or a definitely or indirectly lost
# block fails the run. Reuses the 10-native build when it is there.
set -eu
. scripts/lib.sh
vorn_apt_native valgrind
vorn_native_build vorn_tests vorn_capi_tests scan_fuzz_replay usbscan
suppressions="$(pwd)/scripts/valgrind.supp"
memcheck() {
    valgrind --tool=memcheck --suppressions="$suppressions" --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --show-leak-kinds=definite,indirect --track-origins=yes --quiet "$@"
}
memcheck build/ci-native/tests/vorn_tests --gtest_brief=1
# The C interface: its snapshots, and the topologies it refuses.
memcheck build/ci-native/tests/capi/vorn_capi_tests --gtest_brief=1
memcheck build/ci-native/fuzz/scan_fuzz_replay fuzz/corpus fuzz/regressions

# usbscan --watch over a station's changes, ended by Ctrl-C: every scan's
# tree released and the library's manager gone, nothing lost.
program="$(pwd)/build/ci-native/tools/usbscan/usbscan"
wrapper="$(pwd)/build/ci-native/memcheck-usbscan"
printf '#!/bin/sh\nexec valgrind --tool=memcheck --suppressions=%s --error-exitcode=99 --leak-check=full \\\n    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --quiet %s "$@"\n' \
    "$suppressions" "$program" >"$wrapper"
chmod +x "$wrapper"
sh tests/usbscan/watch_session.sh "$wrapper" tests/usbscan/topologies/watch build/ci-native/memcheck-watch \
    tests/usbscan/golden/watch-sequence.out sequence
