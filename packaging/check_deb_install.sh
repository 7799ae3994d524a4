#!/usr/bin/env bash
# Installs the Debian package for real with apt-get, checks what landed and
# that nothing was started or configured, then removes it again. Meant for a
# machine where we are root and nobody else uses tarnby; skips (exit 77) loudly
# where that is not so. Usage: check_deb_install.sh BUILD_DIR "tarnby,remotetarnby"
set -euo pipefail
build=$1
IFS=, read -r -a sbin_programs <<< "${2:-}"
skip() { echo "SKIP: $*"; exit 77; }

[[ $(id -u) == 0 ]] || skip "installing a package needs root"
for tool in apt-get dpkg dpkg-query cpack flock; do
  command -v "$tool" > /dev/null || skip "$tool is missing"
done

# Other builds' runs of this check on the same machine wait for this one.
exec 9> /tmp/tarnby-deb-install.lock
flock -w 120 9 || skip "another run of this check holds /tmp/tarnby-deb-install.lock"

status=$(dpkg-query -W -f='${Status}' tarnby 2> /dev/null || true)
if [[ $status == *" installed" ]]; then
  skip "a tarnby package is already installed ($status); remove it first (apt-get remove tarnby)"
fi

tmp=$(mktemp -d)
installed=0
cleanup() {
  if ((installed)); then
    apt-get remove -y tarnby > "$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log"; }
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" > "$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  exit 1
fi
debs=("$tmp"/tarnby_*.deb)
[[ -f ${debs[0]} ]] || { echo "FAIL: cpack made no .deb"; cat "$tmp/cpack.log"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Files of ours already on disk came from somewhere else (a cmake --install to
# /usr, say); the removal at the end would delete them.
while read -r path; do
  if [[ -f $path ]]; then
    skip "$path already exists outside any tarnby package; not overwriting it"
  fi
done < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./|/|')

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# What is there before, to tell what the package did.
configs=(/etc/tarnby.cfg /etc/remotetarnby.cfg)
configs_before=$(ls "${configs[@]}" 2> /dev/null || true)
wants_before=$(ls /etc/systemd/system/*.wants 2> /dev/null || true)

# The lock may be held by an unattended upgrade for a while; wait, then give up loudly.
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=60 "$deb" \
    > "$tmp/install.log" 2>&1; then
  if grep -qiE 'could not get lock|unable to acquire' "$tmp/install.log"; then
    grep -v '^Waiting for cache lock' "$tmp/install.log" | tail -n 5
    skip "the package manager is locked by another program"
  fi
  dpkg-query -W -f='${Status}' tarnby > /dev/null 2>&1 && installed=1
  cat "$tmp/install.log"
  echo "FAIL: apt-get install of the package failed"
  exit 1
fi
installed=1
# Dependencies it pulled in stay installed; they are Debian's own packages.
sed -n '/^The following NEW packages/,/^[^ ]/p' "$tmp/install.log"
[[ $(dpkg-query -W -f='${Status}' tarnby) == "install ok installed" ]] ||
  fail "dpkg does not record tarnby as installed"

dpkg -L tarnby > "$tmp/files"
listed() { grep -qxE "$1(\.gz)?" "$tmp/files" || fail "dpkg -L tarnby lacks $1"; }
listed /usr/bin/tarnbyctl
for program in "${sbin_programs[@]}"; do listed "/usr/sbin/$program"; done
listed /usr/share/man/man1/tarnbyctl.1.gz
listed /usr/share/man/man5/tarnby.cfg.5.gz
listed /usr/share/man/man8/tarnby.8.gz
listed /usr/share/man/man8/remotetarnby.8.gz
listed /usr/lib/systemd/system/tarnby.service
listed /usr/lib/systemd/system/remotetarnby.service
while read -r path; do
  [[ -d $path || -e $path ]] || fail "$path is listed but not on disk"
done < "$tmp/files"

# The installed programs run with the libraries the package depends on.
if [[ " ${sbin_programs[*]} " == *" tarnby "* ]]; then
  if /usr/sbin/tarnby --help > "$tmp/help" 2>&1; then
    grep -q '^Usage: tarnby' "$tmp/help" || fail "/usr/sbin/tarnby --help printed: $(cat "$tmp/help")"
  else
    fail "/usr/sbin/tarnby --help failed: $(cat "$tmp/help")"
  fi
fi
/usr/bin/tarnbyctl --help > "$tmp/help" 2>&1 || fail "/usr/bin/tarnbyctl --help failed: $(cat "$tmp/help")"

# Nothing started or configured by the installation.
for pid_dir in /proc/[0-9]*; do
  exe=$(readlink "$pid_dir/exe" 2> /dev/null || true)
  case $exe in
    /usr/sbin/tarnby | /usr/sbin/remotetarnby) fail "installing started $exe (${pid_dir#/proc/})" ;;
  esac
done
[[ $(ls "${configs[@]}" 2> /dev/null || true) == "$configs_before" ]] ||
  fail "installing created a configuration: $(ls "${configs[@]}" 2> /dev/null || true)"
[[ $(ls /etc/systemd/system/*.wants 2> /dev/null || true) == "$wants_before" ]] ||
  fail "installing enabled a unit"

# Removal leaves none of the package's files behind.
if apt-get remove -y -o DPkg::Lock::Timeout=60 tarnby > "$tmp/remove.log" 2>&1; then
  installed=0
  status=$(dpkg-query -W -f='${Status}' tarnby 2> /dev/null || true)
  [[ -z $status || $status == *not-installed ]] || fail "after removal dpkg says: $status"
  while read -r path; do
    [[ -d $path || ! -e $path ]] || fail "$path is still there after removal"
  done < "$tmp/files"
else
  cat "$tmp/remove.log"
  fail "apt-get remove tarnby failed"
fi

if ((failures)); then exit 1; fi
echo "Debian package installs, runs, starts nothing and removes cleanly"
