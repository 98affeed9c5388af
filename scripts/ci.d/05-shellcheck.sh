#!/bin/sh
# Lints the project's shell scripts with shellcheck: the build and test entry
# points, the CI stages and the tests' drivers. A second or two.
set -eu
. scripts/lib.sh
vorn_apt shellcheck
shellcheck --version | sed -n 2p
shellcheck -x -s sh scripts/*.sh scripts/ci.d/*.sh .ci/run tests/*/*.sh
echo "shellcheck: no findings"
