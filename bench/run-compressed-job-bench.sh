#!/usr/bin/env bash
# Builds the whole-job benchmark, makes sure the local Firebird server runs, and runs it.
# The benchmark removes its database and files itself; this script removes its build
# directory unless KEEP_BUILD=1. Extra arguments go to the benchmark (e.g. --min-mb 250).
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/build_dir.sh

run_firebird_bench compressed_job_bench "$@"
