#!/usr/bin/env bash
# The main job, end to end on this machine: a real Firebird server on
# 127.0.0.1, a sample database, a configuration whose daily schedule is a few
# seconds ahead, and the real daemon running until its first round has made a
# compressed backup. Prints where the files are and the log lines, then stops
# what it started. Run as root from anywhere; set-up is idempotent.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

demo=${TARNBY_DEMO_DIR:-/var/tmp/tarnby-demo}
build=${TARNBY_BUILD_DIR:-$top/build}

bash scripts/setup.sh
firebird_was_up=0
ss -ltn 2>/dev/null | grep -q ':3050 ' && firebird_was_up=1
bash scripts/firebird-start.sh

echo "== building tarnby"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tarnby -j"$(nproc)" >/dev/null
tarnby=$build/daemon/tarnby

# shellcheck disable=SC1091
. /etc/firebird/3.0/SYSDBA.password
password=$ISC_PASSWORD

rm -rf "$demo"
mkdir -p "$demo"/{db,backups,logs}
chown firebird:firebird "$demo"/db "$demo"/backups
db=$demo/db/demo.fdb

echo "== creating the sample database $db"
cat >"$demo/create.sql" <<SQL
CREATE DATABASE 'localhost:$db' USER 'SYSDBA' PASSWORD '$password';
CREATE TABLE customer (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(60), city VARCHAR(40));
COMMIT;
SET TERM ^;
EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN
  WHILE (i <= 5000) DO BEGIN
    INSERT INTO customer VALUES (:i, 'Customer number ' || :i, 'City ' || MOD(:i, 97));
    i = i + 1;
  END
END^
SET TERM ;^
COMMIT;
SQL
isql-fb -q -i "$demo/create.sql"

# The system log: use the machine's syslog when it has one. Otherwise listen
# ourselves, on a socket of the demo's that is mounted over /dev/log only in a
# private mount namespace the daemon runs in: a socket at /dev/log itself would
# take every other process's records too, and the tests' syslog catchers mount
# over /dev/log, which must therefore stay. Where nothing is there an empty
# file stands in to mount on, as the tests leave one; syslog(3) of everyone
# else fails on it as on nothing.
syslog_file=$demo/syslog.txt
syslog_socket=$demo/syslog.sock
listener_pid=
run_daemon=()
if [ ! -S /dev/log ]; then
  python3 - "$syslog_file" "$syslog_socket" <<'PY' &
import os, socket, sys
out = open(sys.argv[1], "a", buffering=1)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[2])
os.chmod(sys.argv[2], 0o666)
while True:
    out.write(s.recv(65536).decode("utf-8", "replace").rstrip("\n") + "\n")
PY
  listener_pid=$!
  for _ in $(seq 1 50); do [ -S "$syslog_socket" ] && break; sleep 0.1; done
  [ -e /dev/log ] || (set -C; : >/dev/log) 2>/dev/null || true
  run_daemon=(unshare --mount --propagation private -- sh -c 'mount --bind "$0" /dev/log && exec "$@"'
              "$syslog_socket")
fi

start=$(date -d '+6 seconds' +%H:%M:%S)
cat >"$demo/tarnby.cfg" <<CFG
[Defaults]
BackupDir=$demo/backups/
Logdir=$demo/logs/
BackupExtension=.fbk

[Schedule]
Time=$start

[demo]
ServerName=localhost
Path=$db
UserName=SYSDBA
Password=$password
LogFile=1
Compress=1
CFG

tarnby_pid=
cleanup() {
  [ -n "$tarnby_pid" ] && kill "$tarnby_pid" 2>/dev/null && wait "$tarnby_pid" 2>/dev/null || true
  if [ -n "$listener_pid" ]; then
    kill "$listener_pid" 2>/dev/null || true
    wait "$listener_pid" 2>/dev/null || true
    rm -f "$syslog_socket"
  fi
  if [ "$firebird_was_up" = 0 ]; then /etc/init.d/firebird3.0 stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

echo "== starting tarnby (schedule $start)"
# unshare and sh exec into tarnby: this is its process id.
"${run_daemon[@]}" "$tarnby" -v -c "$demo/tarnby.cfg" -p "$demo/tarnby.pid" &
tarnby_pid=$!

gz=$demo/backups/demo.gz
for _ in $(seq 1 240); do
  [ -f "$gz" ] && ! ls "$demo"/backups/*.tmp* >/dev/null 2>&1 && [ ! -f "$demo/backups/demo.fbk" ] && break
  sleep 0.5
done
[ -f "$gz" ] || { echo "demo: no compressed backup appeared" >&2; exit 1; }
# The round's summary comes right after the compression; wait for it before stopping.
for _ in $(seq 1 60); do
  [ -z "$listener_pid" ] && { sleep 1; break; }
  grep -q 'Finished backing up' "$syslog_file" 2>/dev/null && break
  sleep 0.5
done
kill "$tarnby_pid"
wait "$tarnby_pid" && rc=0 || rc=$?
tarnby_pid=
echo "== tarnby exited with code $rc"

echo "== checking the backup: inflate and restore with gbak"
python3 -c 'import sys, zlib; open(sys.argv[2], "wb").write(zlib.decompress(open(sys.argv[1], "rb").read()))' \
  "$gz" "$demo/backups/demo.inflated.fbk"
chown firebird:firebird "$demo/backups/demo.inflated.fbk"
gbak -c -se localhost:service_mgr -user SYSDBA -password "$password" \
  "$demo/backups/demo.inflated.fbk" "$demo/db/restored.fdb"
rows=$(echo "CONNECT 'localhost:$demo/db/restored.fdb' USER 'SYSDBA' PASSWORD '$password'; SELECT COUNT(*) FROM customer;" |
  isql-fb -q | awk 'NF==1 && $1 ~ /^[0-9]+$/ {print $1}')
echo "restored database has $rows customer rows (expected 5000)"

echo
echo "== files"
ls -l "$demo"/backups "$demo"/logs
echo
echo "== per-entry log file (first and last lines)"
log=$(ls "$demo"/logs/*.log | head -n 1)
head -n 5 "$log" | tr -d '\r'
echo "..."
tail -n 3 "$log" | tr -d '\r'
echo
echo "== system log lines of tarnby"
if [ -n "$listener_pid" ]; then
  grep -a 'Tarnby backup scheduler' "$syslog_file" || true
else
  (journalctl -t 'Tarnby backup scheduler' --since '-5min' 2>/dev/null ||
    grep -a 'Tarnby backup scheduler' /var/log/syslog 2>/dev/null || true) | tail -n 20
fi
echo
echo "Files are in $demo: configuration tarnby.cfg, backups/, logs/."
[ "$rows" = 5000 ] && [ "$rc" = 0 ]
