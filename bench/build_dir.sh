# Sourced by the bench run scripts: picks the build directory ($BENCH_BUILD_DIR,
# default build-bench) and removes it on exit when this run created it, unless
# KEEP_BUILD=1.
build=${BENCH_BUILD_DIR:-build-bench}
fresh_build=0
[[ -d "$build" ]] || fresh_build=1
cleanup() {
  if [[ $fresh_build == 1 && ${KEEP_BUILD:-0} != 1 ]]; then rm -rf "$build"; fi
}
trap cleanup EXIT
