#!/usr/bin/env bash
# Set-up, then the whole test suite twice, in the sanitizer build (AddressSanitizer with leak
# checking, UndefinedBehaviorSanitizer) and in the release build, then every fuzz target for
# FUZZ_SECONDS seconds (30 unless set).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The process tests share the fixed socket path /tmp/Velquoran-cli with any other run of the
# suite on this machine, so a run waits for the others.
locked() {
  if command -v flock >/dev/null; then
    flock /tmp/velquoran-tests.lock "$@"
  else
    "$@"
  fi
}

cmake --preset debug >/dev/null
cmake --build --preset debug
locked ctest --preset debug

cmake --preset release >/dev/null
cmake --build --preset release
locked ctest --preset release

bash fuzz/run.sh "${FUZZ_SECONDS:-30}"
