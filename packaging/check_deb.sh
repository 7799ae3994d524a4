#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks its contents,
# dependencies and maintainer scripts. Usage: check_deb.sh BUILD_DIR "tarnby,remotetarnby"
set -euo pipefail
build=$1
IFS=, read -r -a sbin_programs <<< "${2:-}"

for tool in cpack dpkg-deb; do
  if ! command -v "$tool" > /dev/null; then
    echo "FAIL: $tool is missing (scripts/setup.sh installs it)"
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" > "$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  exit 1
fi
debs=("$tmp"/*.deb)
[[ -f ${debs[0]} ]] || { echo "FAIL: cpack made no .deb"; cat "$tmp/cpack.log"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' > "$tmp/contents"
expect() { grep -qx "$1" "$tmp/contents" || fail "package lacks $1"; }
expect /usr/bin/tarnbyctl
for program in "${sbin_programs[@]}"; do expect "/usr/sbin/$program"; done
expect /usr/share/man/man1/tarnbyctl.1.gz
expect /usr/share/man/man5/tarnby.cfg.5.gz
expect /usr/share/man/man8/tarnby.8.gz
expect /usr/share/man/man8/remotetarnby.8.gz
expect /usr/lib/systemd/system/tarnby.service
expect /usr/lib/systemd/system/remotetarnby.service
expect /usr/share/doc/tarnby/examples/tarnby.cfg.example
if grep -q '^/etc/' "$tmp/contents"; then fail "package ships files under /etc"; fi
if grep -q '_CPack_Packages' "$tmp/contents"; then fail "staging path leaked into the package"; fi

[[ $(dpkg-deb -f "$deb" Package) == tarnby ]] || fail "package name is not tarnby"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
depends_names=$(tr ',' '\n' <<< "$depends" | awk '{print $1}')
for needed in libfbclient2 zlib1g libc6 libstdc++6; do
  grep -qxF "$needed" <<< "$depends_names" || fail "Depends lacks $needed"
done
if [[ -n $(sort <<< "$depends_names" | uniq -d) ]]; then fail "Depends names a package twice"; fi
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no Maintainer field"
[[ -n $(dpkg-deb -f "$deb" Description) ]] || fail "no Description field"

# The package starts nothing by itself: no maintainer scripts at all.
dpkg-deb -e "$deb" "$tmp/control"
for script in preinst postinst prerm postrm; do
  [[ ! -e $tmp/control/$script ]] || fail "package has a $script script"
done

# The unit in the package runs the packaged daemon.
dpkg-deb -x "$deb" "$tmp/root"
grep -qx 'ExecStart=/usr/sbin/tarnby $TARNBY_OPTS' "$tmp/root/usr/lib/systemd/system/tarnby.service" ||
  fail "packaged tarnby.service does not start /usr/sbin/tarnby"

if ((failures)); then
  echo "contents:"; cat "$tmp/contents"
  exit 1
fi
echo "Debian package OK"
