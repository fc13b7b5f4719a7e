#!/usr/bin/env bash
# Installs a build into a temporary root and runs sdk_test.mjs on the installed velquoran-mcp,
# velquoran-cli and velquoran-sim.
# Usage: run_installed.sh <build folder> <configured prefix> <node> [cmake]
set -euo pipefail

build_dir=$1
prefix=$2
node=$3
cmake_command=${4:-cmake}
here=$(cd "$(dirname "$0")" && pwd)

if [[ ! -d $here/node_modules/@modelcontextprotocol/sdk ]]; then
  echo "the MCP SDK is not installed: run (cd tests/mcp/sdk && npm ci), as scripts/test.sh does" >&2
  exit 1
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/velquoran-mcp-sdk.XXXXXX")
trap 'rm -rf "$root"' EXIT
DESTDIR=$root "$cmake_command" --install "$build_dir" >/dev/null
"$node" "$here/sdk_test.mjs" "$root$prefix/bin"
