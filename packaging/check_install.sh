#!/usr/bin/env bash
# Installs the build tree into a temporary DESTDIR with prefix /usr and checks
# the layout. Usage: check_install.sh BUILD_DIR "tarnby,remotetarnby"
set -euo pipefail
build=$1
IFS=, read -r -a sbin_programs <<< "${2:-}"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix /usr > "$tmp/install.log"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_file() { [[ -f $root$1 ]] || fail "missing $1"; }
expect_executable() { [[ -x $root$1 && -f $root$1 ]] || fail "missing or not executable: $1"; }

expect_executable /usr/bin/tarnbyctl
for program in "${sbin_programs[@]}"; do
  expect_executable "/usr/sbin/$program"
done
expect_file /usr/share/man/man1/tarnbyctl.1.gz
expect_file /usr/share/man/man5/tarnby.cfg.5.gz
expect_file /usr/share/man/man8/tarnby.8.gz
expect_file /usr/share/man/man8/remotetarnby.8.gz
expect_file /usr/lib/systemd/system/tarnby.service
expect_file /usr/lib/systemd/system/remotetarnby.service
expect_file /usr/share/doc/tarnby/examples/tarnby.cfg.example
expect_file /usr/share/doc/tarnby/examples/remotetarnby.cfg.example

# Installing must never put a configuration in place of the administrator's.
if [[ -e $root/etc ]]; then fail "something was installed under /etc: $(cd "$root" && find etc)"; fi

grep -qx 'ExecStart=/usr/sbin/tarnby $TARNBY_OPTS' "$root/usr/lib/systemd/system/tarnby.service" ||
  fail "tarnby.service does not start /usr/sbin/tarnby"

# Another prefix gets units that name its own sbin directory.
DESTDIR=$tmp/local cmake --install "$build" --prefix /opt/tarnby > "$tmp/install-opt.log"
grep -qx 'ExecStart=/opt/tarnby/sbin/remotetarnby $REMOTETARNBY_OPTS' \
  "$tmp/local/opt/tarnby/lib/systemd/system/remotetarnby.service" ||
  fail "remotetarnby.service does not follow the prefix /opt/tarnby"

"$root/usr/bin/tarnbyctl" --help | grep -q '^Usage: tarnbyctl' || fail "installed tarnbyctl does not run"

if ((failures)); then
  echo "installed files:"; (cd "$root" && find . -type f | sort)
  exit 1
fi
echo "install layout OK ($(cd "$root" && find . -type f | wc -l) files)"
