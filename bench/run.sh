#!/usr/bin/env bash
# Whole-process comparison and JSON micro-benchmarks, in one command:
#
#   bash bench/run.sh                  # full run
#   bash bench/run.sh --quick          # fewer runs, for a first look
#   bash bench/run.sh --curve          # only the reply-size curve and the memory per shape
#   bash bench/run.sh --baseline PATH  # also time an earlier build of velquoran-cli on the curve
#
# Installs what is missing (apt-get), builds the "bench" preset, starts the loopback bench
# server (HTTP, and the IPC socket "/tmp/Velquoran-cli" under the shared test lock), times
# velquoran-cli against a static floor client, a static hello-world, curl and `curl | jq -S .`
# with hyperfine, measures peak memory for the large reply, prints medians and ratios
# against the targets, then runs the Google Benchmark cases.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
curve_only=0
baseline=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --curve) curve_only=1 ;;
    --baseline) [ $# -ge 2 ] || { echo "--baseline needs a path" >&2; exit 2; }; baseline=$(realpath "$2"); shift ;;
    *) echo "usage: bash bench/run.sh [--quick] [--curve] [--baseline PATH]" >&2; exit 2 ;;
  esac
  shift
done

if [ "$quick" -eq 1 ]; then
  small_rounds=1 small_runs=60 small_warmup=10 big_rounds=1 big_runs=5 jq_runs=2 bench_min_time=0.05
  curve_rounds=1 curve_runs=10
else
  small_rounds=10 small_runs=40 small_warmup=10 big_rounds=3 big_runs=7 jq_runs=5 bench_min_time=0.5
  curve_rounds=4 curve_runs=10
fi
# The reply sizes of the curve, in KiB.
curve_kb="10 100 500 1024 2048 4096 8192 16384 65536"
list_mb=64

# --- tools -------------------------------------------------------------------------------
bash scripts/setup.sh hyperfine curl jq time

# --- build -------------------------------------------------------------------------------
cmake --preset bench >/dev/null
cmake --build --preset bench

build=build/bench
cli=$PWD/$build/velquoran-cli
server=$PWD/$build/bench/velquoran_bench_server
floor=$PWD/$build/bench/velquoran_floor_client
hello=$PWD/$build/bench/velquoran_hello
json_bench=$PWD/$build/bench/velquoran_json_bench
socket_path=/tmp/Velquoran-cli
lock_path=/tmp/velquoran-tests.lock

# The program must see none of its own settings nor a proxy.
unset VELQUORAN_CLI_TIMEOUT VELQUORAN_LOCAL_API_PORT VELQUORAN_LOCAL_API_KEY \
  http_proxy HTTP_PROXY all_proxy ALL_PROXY https_proxy HTTPS_PROXY no_proxy NO_PROXY

work=$(mktemp -d /tmp/velquoran-bench.XXXXXX)

# Every contender is timed as a copy, as an installation leaves it. A file that the linker
# wrote lies in the page cache in small pieces, and mapping them costs each start more than
# mapping those of a file written in one go (measured: 0.5 ms for velquoran-cli, 0.2 ms for the
# floor client): copies put every contender on the same footing, whatever wrote it.
mkdir "$work/bin"
installed_copy() {
  cp "$1" "$work/bin/$2"
  echo "$work/bin/$2"
}
cli=$(installed_copy "$cli" velquoran-cli)
floor=$(installed_copy "$floor" velquoran_floor_client)
hello=$(installed_copy "$hello" velquoran_hello)
[ -z "$baseline" ] || baseline=$(installed_copy "$baseline" baseline-velquoran-cli)
server_pid=""
socket_ours=0
# Stops a bench server started by start_bench_server, if it still runs.
stop_bench_server() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Starts the bench server with the given options, its port written to $work/port-file, and
# waits for the port: sets bench_pid and bench_port. The cleanup stops it too, should the run
# end before its caller does.
bench_pid=""
bench_port=""
start_bench_server() {
  rm -f "$work/port-file"
  "$server" "$@" >"$work/port-file" 9>&- &
  bench_pid=$!
  for _ in $(seq 1 600); do
    [ -s "$work/port-file" ] && break
    kill -0 "$bench_pid" 2>/dev/null || { echo "bench server failed to start" >&2; exit 1; }
    sleep 0.05
  done
  bench_port=$(cat "$work/port-file")
  [ -n "$bench_port" ] || { echo "bench server did not report its port" >&2; exit 1; }
}

cleanup() {
  stop_bench_server "$bench_pid"
  bench_pid=""
  if [ -n "$server_pid" ]; then
    stop_bench_server "$server_pid"
    server_pid=""
  fi
  # The server removes its socket when it stops; a crash must not leave it behind either.
  if [ "$socket_ours" -eq 1 ] && [ -S "$socket_path" ]; then rm -f "$socket_path"; fi
  socket_ours=0
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo
echo "machine: $(nproc) cores, $(uname -r); $(hyperfine --version)"

# --- the reply-size curve: env-list against the floor client, one server per size ----------
# The same generated list reply at each size, read from a pipe; rounds that take turns are
# pooled as below. No IPC here, so no lock is needed. The argument names the corpus: "list",
# the friendly list reply, or "escaped", the escape-heavy one (bench/reply_generator.h).
run_curve() {
  local corpus=$1 kb runs round rounds round_runs curve_port shape_options=()
  [ "$corpus" = list ] || shape_options=(--shape "$corpus")
  : >"$work/curve.tsv"
  # With a baseline the program and the baseline also trade places in every other pair of
  # rounds (floor-program-baseline, its reverse, floor-baseline-program, its reverse), so that
  # neither always runs in the middle; the runs are spread over twice the rounds.
  rounds=$curve_rounds
  [ -n "$baseline" ] && rounds=$(( curve_rounds * 2 < 4 ? 4 : curve_rounds * 2 ))
  round_runs=$(( curve_runs * curve_rounds / rounds ))
  for kb in $curve_kb; do
    start_bench_server --lifetime 900 --list-kb "$kb" "${shape_options[@]}"
    curve_port=$bench_port
    # Short runs cost little: below 8 MB each round takes four times the runs, so that the median
    # of a small reply rests on 160 runs rather than 40.
    runs=$round_runs
    [ "$kb" -lt 8192 ] && runs=$(( runs * 4 ))
    [ "$kb" -ge 65536 ] && runs=$(( (runs + 1) / 2 ))
    [ "$runs" -lt 2 ] && runs=2
    "$cli" env-list -p "$curve_port" >/dev/null
    local names=(floor cli) commands=("$floor $curve_port /api/v1/env/list {}" "$cli env-list -p $curve_port")
    if [ -n "$baseline" ]; then
      names+=(baseline)
      commands+=("$baseline env-list -p $curve_port")
    fi
    for round in $(seq 1 "$rounds"); do
      # The commands take turns in the opposite order every other round: whichever runs right
      # after another meets the caches and the memory that one left.
      local order=() places=("${!names[@]}") k i
      if [ -n "$baseline" ] && [ $(( (round - 1) / 2 % 2 )) -eq 1 ]; then places=(0 2 1); fi
      for k in "${!places[@]}"; do
        if [ $((round % 2)) -eq 0 ]; then k=$(( ${#places[@]} - 1 - k )); fi
        i=${places[k]}
        order+=(-n "${names[i]}" "${commands[i]}")
      done
      hyperfine -N --output=pipe --warmup 2 --runs "$runs" --export-json "$work/curve-$corpus-$kb-$round.json" \
        "${order[@]}" >/dev/null
    done
    /usr/bin/time -f '%M' -o "$work/curve.rss" "$cli" env-list -p "$curve_port" >/dev/null
    local body floor_s cli_s base_s
    body=$("$floor" "$curve_port" /api/v1/env/list '{}' | wc -c)
    floor_s=$(pooled_median "curve-$corpus-$kb" floor)
    cli_s=$(pooled_median "curve-$corpus-$kb" cli)
    base_s=""
    [ -n "$baseline" ] && base_s=$(pooled_median "curve-$corpus-$kb" baseline)
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$kb" "$body" "$floor_s" "$cli_s" "$(cat "$work/curve.rss")" \
      "${base_s:--}" >>"$work/curve.tsv"
    stop_bench_server "$bench_pid"
    bench_pid=""
  done
  echo
  echo "== reply-size curve, $corpus reply: env-list into a pipe / static floor client ($rounds rounds of $round_runs runs, four times that below 8 MB, half at 64 MB)"
  awk -F'\t' -v with_base="${baseline:+1}" '
    function limit(kb) { return kb <= 10 ? 1.3 : (kb <= 100 ? 1.5 : (kb <= 16384 ? 2 : 2.5)) }
    function size(kb) { return kb < 1024 ? kb " KB" : kb / 1024 " MB" }
    BEGIN {
      printf "| reply | program | floor client | ratio | limit | peak memory |%s\n", with_base ? " baseline | baseline ratio |" : ""
      printf "|---|---|---|---|---|---|%s\n", with_base ? "---|---|" : ""
    }
    {
      ratio = $4 / $3; if (ratio > limit($1)) missed++
      printf "| %s | %.1f ms | %.1f ms | %.2f%s | %s | %.1f MB |", size($1), $4 * 1000, $3 * 1000, ratio,
        ((ratio > limit($1)) ? " MISSED" : ""), limit($1), $5 / 1024
      if (with_base) printf " %.1f ms | %.2f |", $6 * 1000, $6 / $3
      printf "\n"
    }
    END { printf "%d of %d sizes within their limit\n", NR - missed, NR }' "$work/curve.tsv"
}

# --- peak memory per shape: 64 MB replies that are hard on the printer's memory --------------
run_shapes() {
  local shape shape_port body rss
  echo
  echo "== peak memory per reply shape (64 MB; at most 4 x the body)"
  echo "| shape | body | peak memory | ratio |"
  echo "|---|---|---|---|"
  for shape in list numbers members objects nesting; do
    if [ "$shape" = list ]; then
      start_bench_server --lifetime 900 --list-mb 64
    else
      start_bench_server --lifetime 900 --list-mb 64 --shape "$shape"
    fi
    shape_port=$bench_port
    body=$("$floor" "$shape_port" /api/v1/env/list '{}' | wc -c)
    /usr/bin/time -f '%M' -o "$work/shape.rss" "$cli" env-list -p "$shape_port" >/dev/null
    rss=$(cat "$work/shape.rss")
    if [ -n "$baseline" ]; then
      /usr/bin/time -f '%M' -o "$work/shape-base.rss" "$baseline" env-list -p "$shape_port" >/dev/null
      rss="$rss (baseline $(cat "$work/shape-base.rss"))"
    fi
    awk -v s="$shape" -v b="$body" -v r="$rss" 'BEGIN {
      split(r, parts, " "); printf "| %s | %.1f MB | %.1f MB | %.2f |", s, b / 1048576, parts[1] / 1024, parts[1] * 1024 / b
      if (parts[3] != "") printf " baseline %.1f MB (%.2f) |", (parts[3] + 0) / 1024, (parts[3] + 0) * 1024 / b
      printf "\n" }'
    stop_bench_server "$bench_pid"
    bench_pid=""
  done
}

# The median of one command's times over every round of a set ("small", "big", "curve-list-N").
pooled_median() {
  jq -s -r --arg n "$2" '[.[].results[] | select(.command == $n) | .times[]] | sort
    | if length % 2 == 1 then .[length / 2 | floor] else (.[length / 2 - 1] + .[length / 2]) / 2 end' \
    "$work/$1"-*.json
}

if [ "$curve_only" -eq 1 ]; then
  run_curve list
  run_curve escaped
  run_shapes
  exit 0
fi

# --- whole-process comparison, holding the lock on the IPC socket path ---------------------
exec 9>"$lock_path"
echo "waiting for $lock_path ..."
flock 9

lifetime=$((quick ? 600 : 1800))
socket_ours=1
start_bench_server --ipc --lifetime "$lifetime" --list-mb "$list_mb"
server_pid=$bench_pid
bench_pid=""
port=$bench_port

start_body='{"containerCode":1}'
start_url="http://127.0.0.1:$port/api/v1/browser/start"
list_url="http://127.0.0.1:$port/api/v1/env/list"
curl_post="curl -s -H 'content-type: application/json' -H 'accept: */*' -H 'user-agent:'"

# Sanity: every contender gets the answer before anything is timed.
"$cli" start-browser containerCode=1 -p "$port" >/dev/null
"$cli" start-browser containerCode=1 >/dev/null
"$floor" "$port" /api/v1/browser/start "$start_body" >/dev/null
body_bytes=$("$floor" "$port" /api/v1/env/list '{}' | wc -c)

echo
echo "== one call each ($small_rounds rounds of $small_runs runs)"
# Hyperfine runs each command's runs in one block, and the machine drifts between blocks: with the
# same two programs, four blocks of 100 runs gave call / floor ratios from 1.09 to 1.55, where runs
# that take turns one by one gave 1.30 to 1.32. Many short rounds, in the opposite order every other
# round (as on the curve), keep a drift from landing on one side of a ratio.
small_names=(hello version floor curl cli-port cli-ipc)
small_commands=("$hello" "$cli -V" "$floor $port /api/v1/browser/start '$start_body'"
  "$curl_post --data-binary '$start_body' $start_url" "$cli start-browser containerCode=1 -p $port"
  "$cli start-browser containerCode=1")
for round in $(seq 1 "$small_rounds"); do
  small_order=()
  for k in "${!small_names[@]}"; do
    i=$k
    if [ $((round % 2)) -eq 0 ]; then i=$(( ${#small_names[@]} - 1 - k )); fi
    small_order+=(-n "${small_names[i]}" "${small_commands[i]}")
  done
  hyperfine -N --output=pipe --warmup "$small_warmup" --runs "$small_runs" \
    --export-json "$work/small-$round.json" "${small_order[@]}"
done

echo
echo "== the $list_mb MB list reply ($big_rounds rounds of $big_runs runs; $jq_runs for curl | jq)"
# The floor's time swings with whatever else the machine does: rounds that take turns, pooled
# into one median each, keep a drift from landing on one side of the ratio.
for round in $(seq 1 "$big_rounds"); do
  hyperfine --output=pipe --warmup 1 --runs "$big_runs" --export-json "$work/big-$round.json" \
    -n floor-list "$floor $port /api/v1/env/list '{}'" \
    -n cli-list "$cli env-list -p $port"
done
hyperfine --output=pipe --runs "$jq_runs" --export-json "$work/jq.json" \
  -n curl-jq "$curl_post --data-binary '{}' $list_url | jq -S ."

/usr/bin/time -f '%M' -o "$work/cli.rss" "$cli" env-list -p "$port" >/dev/null
/usr/bin/time -f '%M' -o "$work/floor.rss" "$floor" "$port" /api/v1/env/list '{}' >/dev/null
curl -s -H 'content-type: application/json' --data-binary '{}' "$list_url" >"$work/list.json"
/usr/bin/time -f '%M' -o "$work/jq.rss" jq -S . "$work/list.json" >/dev/null

cleanup_server() {
  stop_bench_server "$server_pid"
  server_pid=""
  if [ -S "$socket_path" ]; then rm -f "$socket_path"; fi
  socket_ours=0
}
cleanup_server
flock -u 9
exec 9>&-

# --- table ---------------------------------------------------------------------------------
hello_s=$(pooled_median small hello)
version_s=$(pooled_median small version)
floor_s=$(pooled_median small floor)
curl_s=$(pooled_median small curl)
port_s=$(pooled_median small cli-port)
ipc_s=$(pooled_median small cli-ipc)
floor_list_s=$(pooled_median big floor-list)
cli_list_s=$(pooled_median big cli-list)
jq_s=$(jq -r '.results[] | select(.command == "curl-jq") | .median' "$work/jq.json")
cli_rss_kb=$(cat "$work/cli.rss")
floor_rss_kb=$(cat "$work/floor.rss")
jq_rss_kb=$(cat "$work/jq.rss")

echo
echo "== medians ($(nproc) cores)"
awk -v hello="$hello_s" -v version="$version_s" -v floor="$floor_s" -v curl="$curl_s" \
  -v port="$port_s" -v ipc="$ipc_s" -v floor_list="$floor_list_s" -v cli_list="$cli_list_s" \
  -v jq="$jq_s" -v body="$body_bytes" -v cli_rss="$cli_rss_kb" -v floor_rss="$floor_rss_kb" \
  -v jq_rss="$jq_rss_kb" '
  function ms(s) { return sprintf("%10.2f ms", s * 1000) }
  BEGIN {
    printf "  %-46s %s\n", "static hello-world", ms(hello)
    printf "  %-46s %s\n", "velquoran-cli -V", ms(version)
    printf "  %-46s %s\n", "static floor client, start-browser", ms(floor)
    printf "  %-46s %s\n", "curl, start-browser", ms(curl)
    printf "  %-46s %s\n", "velquoran-cli start-browser -p PORT", ms(port)
    printf "  %-46s %s\n", "velquoran-cli start-browser (port over IPC)", ms(ipc)
    printf "  %-46s %s\n", "static floor client, list reply", ms(floor_list)
    printf "  %-46s %s\n", "velquoran-cli env-list (pretty, sorted)", ms(cli_list)
    printf "  %-46s %s\n", "curl | jq -S ., list reply", ms(jq)
    printf "  %-46s %10.1f MB\n", "list reply body", body / 1048576
    printf "  %-46s %10.1f MB\n", "peak memory, velquoran-cli env-list", cli_rss / 1024
    printf "  %-46s %10.1f MB\n", "peak memory, floor client", floor_rss / 1024
    printf "  %-46s %10.1f MB\n", "peak memory, jq -S . on the reply", jq_rss / 1024
    print ""
    print "== targets (ratio of medians)"
    missed = 0
    row("start-browser -p / curl", port / curl, 0.15)
    row("start-browser -p / floor client", port / floor, 1.2)
    row("-V / static hello-world", version / hello, 1.1)
    row("start-browser via IPC / with -p", ipc / port, 1.15)
    row("list reply / curl | jq -S .", cli_list / jq, 0.05)
    row("list reply / floor client", cli_list / floor_list, 2.5)
    row("list reply peak memory / body size", cli_rss * 1024 / body, 1.7)
    printf "%d of 7 targets met\n", 7 - missed
  }
  function row(name, ratio, limit) {
    ok = ratio <= limit
    if (!ok) missed++
    printf "  %-46s %8.3f  (at most %s)  %s\n", name, ratio, limit, ok ? "met" : "MISSED"
  }'

run_curve list
run_curve escaped
run_shapes

# --- JSON micro-benchmarks -------------------------------------------------------------------
echo
echo "== JSON cases"
nice -n 0 "$json_bench" --benchmark_min_time="$bench_min_time" \
  --benchmark_out="$work/json.json" --benchmark_out_format=json
echo
echo "== target of the single pass (escape-heavy reply, ns per byte)"
jq -r '.benchmarks[] | select(.name | startswith("BM_escaped_single_pass/")) |
  "  \(.name | split("/")[1]) KB  \(.ns_per_byte * 1000 | round / 1000)  (at most 1.2)  " +
  (if .ns_per_byte <= 1.2 then "met" else "MISSED" end)' "$work/json.json"
