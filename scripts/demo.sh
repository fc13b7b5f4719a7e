#!/usr/bin/env bash
# Set-up, release build, and a short look at what the program does.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target velquoran-cli

cli=build/release/velquoran-cli
echo "\$ velquoran-cli --version"
"$cli" --version
echo "\$ velquoran-cli --help"
"$cli" --help
echo "\$ velquoran-cli help start-browser"
"$cli" help start-browser
