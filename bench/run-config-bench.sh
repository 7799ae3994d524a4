#!/usr/bin/env bash
# Builds the configuration benchmark and remotetarnby, then runs it: backup rounds
# over 1 000, 3 000 and 10 000 skipped entries, and the service's memory with
# concurrent READCONFIG readers of a 10 000-entry file. The build directory is
# removed afterwards unless KEEP_BUILD=1 or it existed. Extra arguments go to the
# benchmark (e.g. --readers 100 --seconds 10).
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/build_dir.sh

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target config_bench remotetarnby -j2 >/dev/null
"$build/bench/config_bench" --server "$build/remote/remotetarnby" "$@"
