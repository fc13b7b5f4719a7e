#!/usr/bin/env bash
# Installs what a task needs, with apt-get, only when something is missing.
#   bash scripts/setup.sh --demo [PACKAGE...]  what building velquoran-cli and velquoran-sim
#                                               needs (scripts/demo.sh)
#   bash scripts/setup.sh [PACKAGE...]          that, and what the tests, the fuzz targets and
#                                               the Debian packages need
# Extra Debian package names given as arguments are installed the same way.
set -euo pipefail

# Building the client and the simulator: the demo installs these and nothing else.
build_packages=(g++ cmake ninja-build libboost1.81-dev libidn2-dev libunistring-dev)

# GoogleTest and Google Benchmark for the tests and benchmarks; clang-16 and its runtime for
# the fuzz targets (Debian's clang 14 cannot read the <expected> of libstdc++ 12); dpkg-dev
# and lintian to build and check the packages; bash-completion, tmux, zsh and fish for the
# completion tests; Node.js and npm for the test of velquoran-mcp with the MCP TypeScript SDK.
test_packages=(libgtest-dev libbenchmark-dev clang-16 libclang-rt-16-dev dpkg-dev lintian
  bash-completion tmux zsh fish nodejs)
# A Node.js from elsewhere (NodeSource's) brings its own npm, which Debian's npm package would
# conflict with.
command -v npm >/dev/null || test_packages+=(npm)

packages=("${build_packages[@]}")
if [[ ${1:-} == --demo ]]; then
  shift
else
  packages+=("${test_packages[@]}")
fi
packages+=("$@")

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
