#!/usr/bin/env bash
# Does all set-up on a fresh Debian 12 machine (as root), builds the project
# twice (plain and with AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs every test in both builds, then the timer's tests with ThreadSanitizer,
# then builds the tree with clang as a fuzz build and runs each libFuzzer
# harness for a while (TARNBY_FUZZ_SECONDS, default 30).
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
echo "== fuzz build (clang, libFuzzer with address and undefined-behaviour sanitizers) =="
# The whole tree, not only the harnesses, so that code clang refuses is found here.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNBY_FUZZ=ON \
  >/dev/null
cmake --build build-fuzz -j"$jobs"
fuzz_seconds=${TARNBY_FUZZ_SECONDS:-30}
mkdir -p build-fuzz/artifacts
for harness in config/ini_fuzz config/password_fuzz remote/command_line_fuzz; do
  name=$(basename "$harness")
  corpus=build-fuzz/corpus/$name  # kept between runs, so coverage grows over time
  log=build-fuzz/$name.log
  mkdir -p "$corpus"
  if ! "build-fuzz/$harness" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
      -artifact_prefix=build-fuzz/artifacts/"$name"- "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $name failed; the input is in build-fuzz/artifacts/, the whole log in $log" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  final=$(sed -n 's/^#[0-9]*[[:space:]]*DONE[[:space:]]*//p' "$log" | tail -n 1)
  echo "fuzz: $name ${fuzz_seconds}s, ${runs:-?} runs, clean (${final:-no summary})"
done
