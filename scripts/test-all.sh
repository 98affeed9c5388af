#!/bin/sh
# Builds and runs every test of the project: each stage in scripts/ci.d runs
# in name order, installing what it needs. A stage's failure stops the run.
# Run as root on Debian bookworm (packages are installed with apt-get), or
# as a user who already has them (set VORN_NO_APT=1).
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
vorn_apt_update
for stage in scripts/ci.d/*.sh; do
    vorn_section "$stage"
    start=$(date +%s)
    sh "$stage"
    echo "== $stage passed in $(( $(date +%s) - start )) s"
done
echo "== every stage passed"
