#!/usr/bin/env bash
# Installs everything the project needs to build, test and run on Debian 12.
# Idempotent: packages already present are not touched. Run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  googletest libgtest-dev zlib1g-dev libzstd-dev libsqlite3-dev
  zstd pigz sqlite3 prometheus
  clang libclang-rt-14-dev
  firebird3.0-server firebird3.0-utils libfbclient2 firebird-dev
  python3 procps iproute2 mount man-db groff-base dpkg-dev fakeroot file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: all packages present"
fi
