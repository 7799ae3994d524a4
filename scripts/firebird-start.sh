#!/usr/bin/env bash
# Starts the local Firebird server on 127.0.0.1:3050 unless it already listens.
# The package does not start it inside a container, so tests and the demo call this.
set -euo pipefail

listening() { ss -ltn 2>/dev/null | grep -q ':3050 '; }

if listening; then
  echo "firebird: already listening on 3050"
  exit 0
fi
/etc/init.d/firebird3.0 start >/dev/null 2>&1 || true
for _ in $(seq 1 100); do
  listening && { echo "firebird: started"; exit 0; }
  sleep 0.2
done
echo "firebird: the server did not start listening on 3050" >&2
exit 1
