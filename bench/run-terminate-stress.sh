#!/usr/bin/env bash
# Stops tarnby with SIGTERM at random moments around a real backup round, many
# times over, while busy loops compete for the CPUs, and prints the exit
# statuses seen (every one should be 0). Each run starts a fresh daemon whose
# schedule ticks 0.6 s after its start; the round backs up and compresses a
# small database on the local Firebird server (127.0.0.1); SIGTERM follows
# 0 to 1.5 s after the daemon is up (its PID file is written), so it lands
# before, during or after the round.
#
#   bash bench/run-terminate-stress.sh [RUNS]      (default 300)
#
# BUSY_LOOPS (default 3) sets the number of competing busy loops; the build
# directory is $BENCH_BUILD_DIR (default build-bench, removed afterwards unless
# KEEP_BUILD=1 or it existed). Needs root (the server writes the backup).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-300}
busy_loops=${BUSY_LOOPS:-3}
schedule_ms=600  # from the daemon's start to its tick
spread_ms=1500   # SIGTERM comes uniformly within this once the daemon is up
exit_bound_s=120

. bench/build_dir.sh

bash scripts/firebird-start.sh >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tarnby -j2 >/dev/null
tarnby=$build/daemon/tarnby

work=$(mktemp -d /tmp/tarnby-stress.XXXXXX)
chown firebird:firebird "$work"
chmod 755 "$work"
busy_pids=()
stop_all() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  cleanup  # bench/build_dir.sh's
}
trap stop_all EXIT

# shellcheck disable=SC1091
. /etc/firebird/3.0/SYSDBA.password
db=$work/stress.fdb
cat >"$work/create.sql" <<SQL
CREATE DATABASE 'localhost:$db' USER 'SYSDBA' PASSWORD '$ISC_PASSWORD';
CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40));
COMMIT;
SET TERM ^ ;
EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN
  WHILE (I < 300) DO BEGIN INSERT INTO T VALUES (:I, 'row ' || :I); I = I + 1; END
END^
SET TERM ; ^
COMMIT;
SQL
isql-fb -q -b -i "$work/create.sql"

ulimit -c 0  # a crash shows in the exit status; no core files
for _ in $(seq 1 "$busy_loops"); do
  (while :; do :; done) &
  busy_pids+=($!)
done

now_ms() { echo $(($(date +%s%N) / 1000000)); }
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }
ended() {  # gone, or a zombie waiting to be reaped
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [[ -z $state || $state == Z ]]
}

declare -A statuses=()
rounds=0
exit_times=()
echo "== $runs runs, $busy_loops busy loops, tick ${schedule_ms} ms after start, SIGTERM within ${spread_ms} ms"
for run in $(seq 1 "$runs"); do
  tick=$(($(now_ms) + schedule_ms))
  tick=$(date -d "@$((tick / 1000)).$(printf %03d $((tick % 1000)))" +%H:%M:%S.%3N)
  rm -f "$work"/stress.gz "$work"/stress.gbk "$work"/stress.log
  cat >"$work/tarnby.cfg" <<CFG
[Defaults]
BackupDir=$work/
[Schedule]
Time=$tick
[stress]
Path=$db
UserName=SYSDBA
Password=$ISC_PASSWORD
LogFile=1
Compress=1
CFG
  rm -f "$work/tarnby.pid"
  "$tarnby" -c "$work/tarnby.cfg" -p "$work/tarnby.pid" &
  pid=$!
  # Until its handlers exist (the PID file follows them) SIGTERM simply kills.
  for _ in $(seq 1 3000); do
    [[ $(cat "$work/tarnby.pid" 2>/dev/null) == "$pid" ]] && break
    sleep 0.01
  done
  sleep_ms $(((RANDOM * 32768 + RANDOM) % spread_ms))
  sent=$(now_ms)
  kill -TERM "$pid"
  waited=0
  until ended "$pid"; do
    sleep 0.01
    if ((++waited > exit_bound_s * 100)); then
      kill -KILL "$pid"
      echo "run $run: still running ${exit_bound_s} s after SIGTERM, killed" >&2
      break
    fi
  done
  wait "$pid" && rc=0 || rc=$?
  exit_times+=($(($(now_ms) - sent)))
  statuses[$rc]=$((${statuses[$rc]:-0} + 1))
  [[ -f $work/stress.gz || -f $work/stress.gbk ]] && rounds=$((rounds + 1))
  ((rc == 0)) || echo "run $run: exit status $rc" >&2
  ((run % 50 == 0)) && echo "   $run runs done"
done

sorted=$(printf '%s\n' "${exit_times[@]}" | sort -n)
echo "== runs: $runs, with a round that made a backup before the exit: $rounds"
echo "== SIGTERM to exit, ms: min $(head -n 1 <<<"$sorted")," \
  "median $(sed -n "$(((runs + 1) / 2))p" <<<"$sorted"), max $(tail -n 1 <<<"$sorted")"
echo "== exit statuses seen (128+n: killed by signal n):"
for rc in $(printf '%s\n' "${!statuses[@]}" | sort -n); do
  echo "   $rc: ${statuses[$rc]} of $runs"
done
[[ ${#statuses[@]} == 1 && -n ${statuses[0]:-} ]]
