#!/usr/bin/env bash
# Does all set-up on a fresh Debian 12 machine (as root), builds the project
# twice (plain and with AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/firebird-start.sh

jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
}

echo "== plain build =="
build_and_test build
echo "== address and undefined-behaviour sanitizer build =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test build-asan -DTARNBY_SANITIZE=address,undefined
echo "== thread sanitizer build (timer, configuration cache) =="
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNBY_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target timer_test config_test
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan -L timer --output-on-failure -j"$jobs" --timeout 600
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan -R '^IniCacheTest[.]' --output-on-failure -j"$jobs" --timeout 600
