#!/usr/bin/env bash
# Set-up, sanitizer build, and the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset debug >/dev/null
cmake --build --preset debug
# Process tests, the simulator's among them, listen on /tmp/Velquoran-cli; other runs on this
# machine take the same lock.
flock /tmp/velquoran-tests.lock ctest --preset debug
