#!/usr/bin/env bash
# Builds the Debian packages velquoran-cli and velquoran-sim (the "package" preset, installing
# under /usr) into build/package/debs/, then checks them with tests/install/package_test.sh:
# lintian, their fields and contents, and bash completion from the unpacked files.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset package >/dev/null
cmake --build --preset package
rm -rf build/package/debs
cpack --preset package
bash tests/install/package_test.sh build/package/debs
