#!/bin/sh
# The native suite once more under valgrind's memcheck: any invalid read or
# write, use of an uninitialised value, or a definitely or indirectly lost
# block fails the run. Reuses the 10-native build when it is there.
set -eu
. scripts/lib.sh
vorn_apt $VORN_NATIVE_PACKAGES valgrind
vorn_native_build vorn_tests scan_fuzz_replay
memcheck() {
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --show-leak-kinds=definite,indirect --track-origins=yes --quiet "$@"
}
memcheck build/ci-native/tests/vorn_tests --gtest_brief=1
memcheck build/ci-native/fuzz/scan_fuzz_replay fuzz/corpus fuzz/regressions
