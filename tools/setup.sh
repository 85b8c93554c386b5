#!/bin/sh
# Set-up of a fresh Debian machine: installs what the build needs, creates the
# product's group and user "kjm" when missing, builds and stages the product,
# lays out the data root and runs the main job. Run as root (or it uses sudo).
#
# The product is a release build of the libraries and programs alone: no
# tests, no benchmarks, no crash points and no durable-journal hooks (the build
# checks its staged tree for them). The tests and benchmarks build trees of
# their own (tools/run-tests.sh).
#
# Run again, it changes only what it makes itself: a directory or file of the
# data root that exists keeps its owner and mode, a running queue manager's
# files among them.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

"$top/tools/install-deps.sh"

cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKJM_BUILD_TESTS=OFF -DKJM_BUILD_BENCH=OFF -DKJM_CRASH_POINTS=OFF
cmake --build "$top/build"
stage="$top/build/stage"
# crtkjm works as the product user kjm whoever runs it: installed set-user-id
# root, for the members of the group kjm (the product's administrators). A
# rebuild replaces the file and drops the bit; the next set-up sets it again.
$SUDO chown root:kjm "$stage/bin/crtkjm"
$SUDO chmod 4750 "$stage/bin/crtkjm"

# The data root, as an installed product has it; a second run changes only what it makes.
data=${AKJ_DATA_ROOT:-/var/kjm}
$SUDO "$top/tools/layout-data-root.sh" "$stage" "$data"

# The main job: the common services, then a queue manager's first life through
# the control commands, run from the staged tree, with its authorization service
# (the creator owns what it defines): created with its default objects, started,
# a queue defined, a persistent message put, committed and got back (the
# application steps of kjmdemo), ended and deleted. An older DEMO.QM is deleted
# first.
"$stage/bin/kjmcheck"
export AKJ_INSTALL_ROOT="$stage"
bin="$stage/bin"
qm=DEMO.QM
"$bin/dltkjm" -z "$qm" || [ $? -eq 16 ]
"$bin/crtkjm" "$qm"
"$bin/strkjm" "$qm"
"$bin/kjmdemo" -s define,put,commit,get,empty,commit "$qm"
"$bin/endkjm" -w "$qm"
"$bin/dltkjm" "$qm"
echo "setup.sh: the first run of $qm worked"
