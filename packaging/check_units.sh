#!/usr/bin/env bash
# Checks the systemd units: every key is one systemd knows and the settings the
# daemon relies on are there; then systemd-analyze verify where it exists.
# Usage: check_units.sh UNIT_DIR
set -euo pipefail
dir=$1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Keys these units may use, per section (a typo would be ignored by systemd).
declare -A known=(
  [Unit]=" Description Documentation After Wants Requires Before "
  [Service]=" Type EnvironmentFile Environment ExecStart ExecReload PIDFile KillSignal
    TimeoutStopSec Restart RestartSec PrivateTmp ProtectSystem ProtectHome NoNewPrivileges
    CapabilityBoundingSet PrivateDevices ProtectKernelTunables ProtectKernelModules
    ProtectKernelLogs ProtectControlGroups ProtectClock ProtectHostname RestrictAddressFamilies
    RestrictNamespaces RestrictRealtime RestrictSUIDSGID LockPersonality MemoryDenyWriteExecute
    SystemCallArchitectures ReadWritePaths IPAddressAllow IPAddressDeny "
  [Install]=" WantedBy "
)

check_syntax() {
  local file=$1 section="" number=0 line key
  while IFS= read -r line || [[ -n $line ]]; do
    number=$((number + 1))
    [[ -z $line || $line == \#* || $line == \;* ]] && continue
    if [[ $line =~ ^\[([A-Za-z]+)\]$ ]]; then
      section=${BASH_REMATCH[1]}
      [[ -n ${known[$section]+x} ]] || fail "$file:$number: unknown section [$section]"
      continue
    fi
    if [[ ! $line =~ ^([A-Za-z]+)=(.*)$ ]]; then
      fail "$file:$number: not KEY=VALUE: $line"
      continue
    fi
    key=${BASH_REMATCH[1]}
    [[ -n $section ]] || { fail "$file:$number: $key outside a section"; continue; }
    local keys
    keys=" $(echo ${known[$section]}) "
    [[ $keys == *" $key "* ]] || fail "$file:$number: key $key is not expected in [$section]"
  done < "$file"
}

expect_line() { grep -qxF "$2" "$dir/$1" || fail "$1 lacks: $2"; }
refuse_line() { ! grep -qE "$2" "$dir/$1" || fail "$1 must not have: $(grep -E "$2" "$dir/$1")"; }

for unit in tarnby.service remotetarnby.service; do
  [[ -f $dir/$unit ]] || { fail "missing $unit"; continue; }
  check_syntax "$dir/$unit"
  expect_line "$unit" "Type=simple"
  expect_line "$unit" "Restart=on-failure"
  expect_line "$unit" "WantedBy=multi-user.target"
  # A read-only file system would keep the daemon from writing backups and logs.
  refuse_line "$unit" '^ProtectSystem=strict'
done
expect_line tarnby.service 'ExecStart=/usr/sbin/tarnby $TARNBY_OPTS'
expect_line tarnby.service 'PIDFile=/run/tarnby.pid'
expect_line tarnby.service 'ExecReload=/bin/kill -HUP $MAINPID'
expect_line tarnby.service 'KillSignal=SIGTERM'
expect_line tarnby.service 'TimeoutStopSec=6h'
# Backups go to /tmp/ by default and the database server must see them there.
expect_line tarnby.service 'PrivateTmp=no'
refuse_line tarnby.service '^(ProtectHome|ReadOnlyPaths|InaccessiblePaths|TemporaryFileSystem)='
# The remote service rewrites /etc/tarnby.cfg.
refuse_line remotetarnby.service '^ProtectSystem=(full|strict)'
expect_line remotetarnby.service 'ExecStart=/usr/sbin/remotetarnby $REMOTETARNBY_OPTS'

if command -v systemd-analyze > /dev/null; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # verify wants the programs to exist; /bin/true stands in for them.
  for unit in tarnby.service remotetarnby.service; do
    sed -E 's|^ExecStart=/usr/sbin/[a-z]+|ExecStart=/bin/true|' "$dir/$unit" > "$tmp/$unit"
  done
  output=$(cd "$tmp" && systemd-analyze verify --man=no ./tarnby.service ./remotetarnby.service 2>&1) ||
    fail "systemd-analyze verify failed: $output"
  if grep -q 'tarnby' <<< "$output"; then
    fail "systemd-analyze verify complains: $output"
  elif [[ -n $output ]]; then
    echo "note: systemd-analyze printed (not about these units): $output"
  else
    echo "systemd-analyze verify: clean"
  fi
else
  echo "note: systemd-analyze is not installed; only the built-in checks ran"
fi

((failures == 0)) || exit 1
echo "units OK"
