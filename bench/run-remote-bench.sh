#!/usr/bin/env bash
# Builds remotetarnby and its load benchmark, then runs the benchmark against it on
# 127.0.0.1. The build directory is removed afterwards unless KEEP_BUILD=1 or it existed.
# Extra arguments go to the benchmark (e.g. --threads 32 --seconds 20).
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/build_dir.sh

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target remote_bench remotetarnby -j"$(nproc)" >/dev/null
"$build/bench/remote_bench" --server "$build/remote/remotetarnby" "$@"
