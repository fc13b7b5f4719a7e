#!/usr/bin/env bash
# Installs what building and testing need, with apt-get, only when something is missing.
# Extra Debian package names given as arguments are installed the same way.
set -euo pipefail

# clang-16 and its runtime build the fuzz targets: Debian's clang 14 cannot read the
# <expected> of libstdc++ 12.
packages=(g++ cmake ninja-build libboost1.81-dev libidn2-dev libunistring-dev libgtest-dev libbenchmark-dev clang-16 libclang-rt-16-dev "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
