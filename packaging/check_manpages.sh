#!/usr/bin/env bash
# Renders every manual page as man -l does and fails on any warning.
# Usage: check_manpages.sh MAN_DIR
set -euo pipefail
dir=$1
command -v man > /dev/null || { echo "FAIL: man is missing (scripts/setup.sh installs man-db)"; exit 1; }

failures=0
for page in "$dir"/*.[158]; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null) || true
  text=$(MANWIDTH=80 man -l "$page" 2> /dev/null)
  if [[ -n $warnings ]]; then
    echo "FAIL: $(basename "$page"): $warnings"
    failures=$((failures + 1))
  elif ! grep -q '^NAME' <<< "$text" || ! grep -q '^SEE ALSO' <<< "$text"; then
    echo "FAIL: $(basename "$page") does not render its NAME and SEE ALSO sections"
    failures=$((failures + 1))
  else
    echo "$(basename "$page"): $(wc -l <<< "$text") lines, no warnings"
  fi
done
((failures == 0))
