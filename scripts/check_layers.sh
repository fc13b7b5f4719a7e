#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a module that is not below its own (the
# modules depend on each other in one direction only, as src/CMakeLists.txt links them), or when
# a public header outside src/json and src/common names the machinery of speed.
#
#   bash scripts/check_layers.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# What each module may include besides itself.
declare -A allowed=(
  [common]=""
  [json]="common"
  [http]="common"
  [catalogue]="json common"
  [localapi]="json http common"
  [ipc]="json common"
  [cli]="catalogue localapi ipc json http common"
  [mcp]="catalogue localapi ipc json http common"
)

status=0
for module in "${!allowed[@]}"; do
  [ -d "src/$module" ] || continue
  while IFS=: read -r file _ line; do
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$line")
    [ "$target" = "$module" ] && continue
    if [[ " ${allowed[$module]} " != *" $target "* ]]; then
      echo "$file: $module must not include $target: $line" >&2
      status=1
    fi
  done < <(grep -Hn '^#include "[a-z_]*/' -r "src/$module" || true)
done
# A module's detail/ headers are its inside: no other module includes them.
while IFS=: read -r file _ line; do
  owner=$(sed -E 's/.*#include "([a-z_]+)\/detail\/.*/\1/' <<<"$line")
  if [[ "$file" != "src/$owner/"* ]]; then
    echo "$file: includes the inside of $owner: $line" >&2
    status=1
  fi
done < <(grep -Hn '^#include "[a-z_]*/detail/' -r src || true)
# How the JSON module and the common helpers go fast (threads, memory placement, handing pages
# to a pipe, reading a reply while it arrives) is their own business: the public headers of the
# other modules speak of plain types only. The MCP server is the exception by design: it runs
# calls side by side on threads of its own.
speed_words='std::thread|std::jthread|std::mutex|condition_variable|std::atomic|LargeBuffer|'
speed_words+='allocate_(large_)?buffer|huge|[Aa]rena|PipePages|pipe_pages|vmsplice|JsonChunkRoom|'
speed_words+='JsonReplyReading|ReadAhead|read_ahead|HttpBodyWatch|LargeString|WaitingWork|AnswerPending|warm_'
while IFS= read -r header; do
  case "$header" in src/json/* | src/common/* | src/mcp/* | */detail/*) continue ;; esac
  while IFS=: read -r _ line; do
    echo "$header: a public header names how speed is bought: $line" >&2
    status=1
  done < <(grep -nE "$speed_words" "$header" || true)
done < <(find src -name '*.h' | sort)
# Anything not in a module folder is an entry (main.cpp, mcp_main.cpp), which may include
# everything but the other front end: cli and mcp are siblings.
for file in src/*; do
  if [ -d "$file" ] && [ -z "${allowed[$(basename "$file")]+set}" ]; then
    echo "$file: a module folder missing from scripts/check_layers.sh" >&2
    status=1
  fi
done
if grep -Hn '^#include "cli/' src/mcp_main.cpp; then
  echo "src/mcp_main.cpp: velquoran-mcp must not include cli" >&2
  status=1
fi
if grep -Hn '^#include "mcp/' src/main.cpp; then
  echo "src/main.cpp: velquoran-cli must not include mcp" >&2
  status=1
fi
exit $status
