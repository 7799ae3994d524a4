#!/usr/bin/env bash
# Builds the streaming-compressor benchmark, makes sure the local Firebird server runs, and
# runs it. The benchmark removes its database and files itself; this script removes its
# build directory unless KEEP_BUILD=1. Extra arguments go to the benchmark (e.g. --min-mb
# 200, --repeat 3, --block-sizes).
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/build_dir.sh

run_firebird_bench parallel_compression_bench "$@"
