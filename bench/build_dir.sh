# Sourced by the bench run scripts: picks the build directory ($BENCH_BUILD_DIR,
# default build-bench) and removes it on exit when this run created it, unless
# KEEP_BUILD=1; run_firebird_bench runs a benchmark of the local Firebird server.
build=${BENCH_BUILD_DIR:-build-bench}
fresh_build=0
[[ -d "$build" ]] || fresh_build=1
cleanup() {
  if [[ $fresh_build == 1 && ${KEEP_BUILD:-0} != 1 ]]; then rm -rf "$build"; fi
}
trap cleanup EXIT

# Makes sure the packages are there and the local Firebird server runs, builds the
# benchmark target and runs it with the remaining arguments.
run_firebird_bench() {
  local target=$1
  shift
  bash scripts/setup.sh
  bash scripts/firebird-start.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "$target" -j"$(nproc)" >/dev/null
  "$build/bench/$target" "$@"
}
