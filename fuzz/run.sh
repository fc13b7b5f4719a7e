#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS seconds, one after another, starting
# from the seeds in fuzz/corpus/<target>/ (with the dictionary fuzz/<target>.dict if any). New inputs collect in fuzz/corpus-work/<target>/
# (not committed); a crashing input is kept as build/fuzz/artifacts/<target>-crash-...
# and ends the script with a failure.
#
#   fuzz/run.sh SECONDS [TARGET...]     all targets when none is named
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
# Every fuzz/<name>.cpp is a target, as fuzz/CMakeLists.txt builds them.
all_targets=()
for source in fuzz/*.cpp; do all_targets+=("$(basename "$source" .cpp)"); done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

# clang 16 builds the targets (Debian's clang 14 cannot read libstdc++ 12's <expected>).
bash scripts/setup.sh

cmake --preset fuzz >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build --preset fuzz --target "${build_targets[@]}"

mkdir -p build/fuzz/artifacts
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for t in "${targets[@]}"; do
  seeds="fuzz/corpus/$t"
  work="fuzz/corpus-work/$t"
  mkdir -p "$work"
  extra=()
  [ -f "fuzz/$t.dict" ] && extra+=(-dict="fuzz/$t.dict")
  echo "== fuzz_$t for ${seconds}s"
  # -timeout: one input running this long is a hang; -rss_limit_mb: bounded memory (and a
  # single allocation beyond it is reported too).
  "build/fuzz/fuzz/fuzz_$t" "$work" "$seeds" "${extra[@]}" \
    -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$t-" </dev/null
done
