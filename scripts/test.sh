#!/usr/bin/env bash
# Set-up (with the MCP SDK of tests/mcp/sdk), then the whole test suite twice, in the sanitizer build (AddressSanitizer with leak
# checking, UndefinedBehaviorSanitizer) and in the release build, then the tests of the code
# that runs on two threads under ThreadSanitizer, then the Debian packages with lintian, then
# every fuzz target for FUZZ_SECONDS seconds (30 unless set).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The MCP TypeScript SDK that the mcp_sdk test drives velquoran-mcp with, exactly as the lock
# file pins it.
(cd tests/mcp/sdk && npm ci --no-audit --no-fund)

# Process tests, the simulator's among them, listen on /tmp/Velquoran-cli; other runs on this
# machine take the same lock.
cmake --preset debug >/dev/null
cmake --build --preset debug
flock /tmp/velquoran-tests.lock ctest --preset debug

cmake --preset release >/dev/null
cmake --build --preset release
flock /tmp/velquoran-tests.lock ctest --preset release

cmake --preset tsan >/dev/null
cmake --build --preset tsan
flock /tmp/velquoran-tests.lock ctest --preset tsan

bash scripts/package.sh

bash fuzz/run.sh "${FUZZ_SECONDS:-30}"
