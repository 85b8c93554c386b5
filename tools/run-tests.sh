#!/bin/sh
# Configures, builds and runs the whole test suite from a clean checkout, in two
# configurations: the normal build and one with AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero on any failure.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
jobs=$(nproc)

run() {
  dir=$1
  shift
  cmake -S "$top" -B "$top/$dir" -G Ninja -DKJM_WERROR=ON "$@"
  cmake --build "$top/$dir" -j "$jobs"
  (cd "$top/$dir" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

run build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
run build-asan -DCMAKE_BUILD_TYPE=Debug -DKJM_SANITIZE=ON -DKJM_BUILD_BENCH=OFF
echo "run-tests: all tests passed"
