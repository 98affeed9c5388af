#!/bin/sh
# Lints the project's shell scripts with shellcheck: every *.sh outside the
# build folders (the build and test entry points, the CI stages, the tests'
# drivers, the benchmarks), .ci/run and the Debian packages' maintainer
# scripts. Each file names its shell (a #! line, or a "# shellcheck
# shell=sh" directive in one that is sourced), and is checked as that shell:
# a file that names none fails (SC2148), as it would for anyone who lints
# it alone. A second or two.
set -eu
. scripts/lib.sh
vorn_apt shellcheck
shellcheck --version | sed -n 2p
find . \( -path './build*' -o -path ./.git -o -name node_modules \) -prune -o -name '*.sh' -print |
    LC_ALL=C sort | xargs shellcheck -x .ci/run packaging/debian/postinst packaging/debian/postrm
echo "shellcheck: no findings"
