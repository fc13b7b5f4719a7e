#!/usr/bin/env bash
# Installs a build into a temporary root (with DESTDIR, so that the paths under it are the
# configured ones) and checks what a user of the installed files sees: the layout, the
# binary's version, the documentation address of its help, and bash completion.
# Usage: install_layout_test.sh <build folder> <configured prefix> [cmake]
set -euo pipefail

build_dir=$1
prefix=$2
cmake_command=${3:-cmake}

root=$(mktemp -d "${TMPDIR:-/tmp}/velquoran-install.XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

DESTDIR=$root "$cmake_command" --install "$build_dir" >/dev/null
installed=$root$prefix

# The layout: exactly these files, in Debian's places.
expected=(
  bin/velquoran-cli
  bin/velquoran-sim
  share/bash-completion/completions/velquoran-cli
  share/doc/velquoran-cli/README.md
  share/doc/velquoran-cli/commands.md
  share/fish/vendor_completions.d/velquoran-cli.fish
  share/man/man1/velquoran-cli.1.gz
  share/man/man1/velquoran-sim.1.gz
  share/zsh/vendor-completions/_velquoran-cli
)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
actual=$(cd "$root" && find . ! -type d | sed "s|^\./${prefix#/}/||" | sort)
if [[ $actual != "$wanted" ]]; then
  fail "installed files differ from the expected layout:"
  diff <(echo "$wanted") <(echo "$actual") >&2 || true
fi
for program in velquoran-cli velquoran-sim; do
  [[ -x $installed/bin/$program ]] || fail "$program is not executable"
done
for page in velquoran-cli velquoran-sim; do
  gzip -t "$installed/share/man/man1/$page.1.gz" 2>/dev/null || fail "$page.1.gz is not gzip"
done
man_text=$(gzip -dc "$installed/share/man/man1/velquoran-cli.1.gz" 2>/dev/null || true)
for section in NAME SYNOPSIS OPTIONS SUBCOMMANDS 'EXIT STATUS' ENVIRONMENT FILES EXAMPLES; do
  grep -qx "\.SH $section" <<<"$man_text" || fail "the man page has no $section section"
done
grep -qx '\.B env\\-list' <<<"$man_text" || fail "the man page does not list env-list"

# The installed binary runs.
version=$("$installed/bin/velquoran-cli" --version) || fail "velquoran-cli --version failed"
[[ $version == 0.1.0 ]] || fail "velquoran-cli --version printed '$version'"
"$installed/bin/velquoran-sim" --version >/dev/null || fail "velquoran-sim --version failed"

# The last line of the general help names the installed command reference.
help_text=$("$installed/bin/velquoran-cli" --help) || fail "velquoran-cli --help failed"
last_line=${help_text##*$'\n'}
address=${last_line#*: }
if [[ $address != file://* ]]; then
  fail "the help's address '$address' is not a file address"
elif [[ ! -f $root${address#file://} ]]; then
  fail "the help names ${address#file://}, which is not installed"
elif ! grep -q '^### `env-list`$' "$root${address#file://}"; then
  fail "the command reference has no env-list section"
fi

# Bash completion, sourced on its own (no bash-completion package), through the function it
# registers for velquoran-cli.
completion=$installed/share/bash-completion/completions/velquoran-cli
complete_words() {
  bash --norc --noprofile -c '
    source "$1" || exit 1
    shift
    registration=$(complete -p velquoran-cli) || exit 1
    function=${registration#*-F }
    function=${function%% *}
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    "$function" velquoran-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' completion "$completion" "$@"
}
check_completion() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@" | sort | paste -sd ' ') || fail "completing '$*' failed"
  [[ $got == "$want" ]] || fail "completing '$*' gave '$got', not '$want'"
}
check_completion 'env-list' velquoran-cli env-l
check_completion 'start-browser' velquoran-cli start-
check_completion 'stop-all-browsers stop-browser' velquoran-cli stop-
check_completion 'client-version' velquoran-cli clie
check_completion '--timeout' velquoran-cli --ti
check_completion 'stop-browser' velquoran-cli -p 7000 --json-stdin stop-b
check_completion 'group-create group-del group-list' velquoran-cli help grou
check_completion '' velquoran-cli --port ''
check_completion '' velquoran-cli stop-browser cont

# The other shells' files at least parse, where those shells are present.
if command -v zsh >/dev/null; then
  zsh -n "$installed/share/zsh/vendor-completions/_velquoran-cli" || fail "zsh cannot parse _velquoran-cli"
else
  echo "note: zsh is not installed; its completion file was not parsed"
fi
if command -v fish >/dev/null; then
  fish --no-execute "$installed/share/fish/vendor_completions.d/velquoran-cli.fish" ||
    fail "fish cannot parse velquoran-cli.fish"
else
  echo "note: fish is not installed; its completion file was not parsed"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed layout, version, documentation address and bash completion are as expected"
