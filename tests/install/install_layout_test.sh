#!/usr/bin/env bash
# Installs a build into temporary roots (with DESTDIR, so that the paths under them are the
# configured ones), each package's component on its own and the whole, and checks what the
# packages and a user of the installed files see: the layout, the Debian documentation
# files, the binaries' version, the documentation address of the help, and that the
# completion files parse.
# Usage: install_layout_test.sh <build folder> <configured prefix> [cmake]
set -euo pipefail

build_dir=$1
prefix=$2
cmake_command=${3:-cmake}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

root=$(mktemp -d "${TMPDIR:-/tmp}/velquoran-install.XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Each package is one install component; everything installed belongs to one of them.
declare -A expected=(
  [cli]="
    bin/velquoran-cli
    bin/velquoran-mcp
    share/bash-completion/completions/velquoran-cli
    share/doc/velquoran-cli/README.md
    share/doc/velquoran-cli/changelog.gz
    share/doc/velquoran-cli/commands.md
    share/doc/velquoran-cli/copyright
    share/fish/vendor_completions.d/velquoran-cli.fish
    share/lintian/overrides/velquoran-cli
    share/man/man1/velquoran-cli.1.gz
    share/man/man1/velquoran-mcp.1.gz
    share/zsh/vendor-completions/_velquoran-cli"
  [sim]="
    bin/velquoran-sim
    share/bash-completion/completions/velquoran-sim
    share/doc/velquoran-sim/changelog.gz
    share/doc/velquoran-sim/copyright
    share/fish/vendor_completions.d/velquoran-sim.fish
    share/man/man1/velquoran-sim.1.gz
    share/zsh/vendor-completions/_velquoran-sim"
)
files_under() {
  (cd "$1" && find . ! -type d | sed "s|^\./${prefix#/}/||" | sort)
}
union=
for component in cli sim; do
  DESTDIR=$root/$component "$cmake_command" --install "$build_dir" --component "$component" >/dev/null
  wanted=$(tr -s ' \n' '\n' <<<"${expected[$component]}" | sed '/^$/d' | sort)
  actual=$(files_under "$root/$component")
  if [[ $actual != "$wanted" ]]; then
    fail "the $component component installs other files than expected:"
    diff <(echo "$wanted") <(echo "$actual") >&2 || true
  fi
  union+=$actual$'\n'
done
DESTDIR=$root/all "$cmake_command" --install "$build_dir" >/dev/null
installed=$root/all$prefix
if [[ $(files_under "$root/all") != "$(sed '/^$/d' <<<"$union" | sort)" ]]; then
  fail "a whole install holds files outside the cli and sim components:"
  diff <(sed '/^$/d' <<<"$union" | sort) <(files_under "$root/all") >&2 || true
fi

for program in velquoran-cli velquoran-mcp velquoran-sim; do
  [[ -x $installed/bin/$program ]] || fail "$program is not executable"
  # Compiler version notes have no use in an installed binary.
  if readelf -S -W "$installed/bin/$program" | grep -q ' \.comment '; then
    fail "$program keeps its .comment section"
  fi
done

# Compressed as Debian wants it: gzip without a stored name or time stamp (gzip -9n), so
# that two builds give the same bytes.
for compressed in share/man/man1/velquoran-cli.1.gz share/man/man1/velquoran-sim.1.gz \
  share/man/man1/velquoran-mcp.1.gz \
  share/doc/velquoran-cli/changelog.gz share/doc/velquoran-sim/changelog.gz; do
  if ! gzip -t "$installed/$compressed" 2>/dev/null; then
    fail "$compressed is not gzip"
  elif [[ $(od -An -tx1 -j3 -N5 "$installed/$compressed" | tr -d ' ') != 0000000000 ]]; then
    fail "$compressed stores a name or a time stamp"
  fi
done
changelog_head=$(gzip -dc "$installed/share/doc/velquoran-cli/changelog.gz" | head -1)
[[ $changelog_head == "velquoran-cli (0.1.0) "* ]] ||
  fail "the changelog begins with '$changelog_head', not the version 0.1.0"

# The copyright file: machine-readable, with LICENSE's text as its licence paragraph.
for package in velquoran-cli velquoran-sim; do
  copyright=$installed/share/doc/$package/copyright
  head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$package's copyright file is not machine-readable"
  # The stand-alone licence paragraph, the last one, with its indentation taken off.
  licence=$(tac "$copyright" | sed '/^License: Expat$/q' | tac | tail -n +2 | sed 's/^ //; s/^\.$//')
  if [[ $licence != "$(sed -n '/^Permission/,$p' "$source_dir/LICENSE")" ]]; then
    fail "$package's copyright file does not carry LICENSE's text"
  fi
done

man_text=$(gzip -dc "$installed/share/man/man1/velquoran-cli.1.gz" 2>/dev/null || true)
for section in NAME SYNOPSIS OPTIONS SUBCOMMANDS 'EXIT STATUS' ENVIRONMENT FILES EXAMPLES; do
  grep -qx "\.SH $section" <<<"$man_text" || fail "the man page has no $section section"
done
grep -qx '\.B env\\-list' <<<"$man_text" || fail "the man page does not list env-list"

# The installed binaries run, in a clean environment.
clean_env=(env -i PATH=/usr/bin:/bin LANG=C.UTF-8)
version=$("${clean_env[@]}" "$installed/bin/velquoran-cli" --version) || fail "velquoran-cli --version failed"
[[ $version == 0.1.0 ]] || fail "velquoran-cli --version printed '$version'"
"${clean_env[@]}" "$installed/bin/velquoran-sim" --version >/dev/null || fail "velquoran-sim --version failed"
mcp_version=$("${clean_env[@]}" "$installed/bin/velquoran-mcp" --version) || fail "velquoran-mcp --version failed"
[[ $mcp_version == "$version" ]] || fail "velquoran-mcp --version printed '$mcp_version'"
# The installed server answers an initialize request and ends with its input.
mcp_answer=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}' |
  timeout 20 "${clean_env[@]}" "$installed/bin/velquoran-mcp") || fail "velquoran-mcp did not end with its input"
[[ $mcp_answer == *'"protocolVersion":"2025-06-18"'* ]] || fail "velquoran-mcp answered '$mcp_answer'"

# The last line of the general help names the installed command reference.
help_text=$("${clean_env[@]}" "$installed/bin/velquoran-cli" --help) || fail "velquoran-cli --help failed"
last_line=${help_text##*$'\n'}
address=${last_line#*: }
if [[ $address != file://* ]]; then
  fail "the help's address '$address' is not a file address"
elif [[ ! -f $root/all${address#file://} ]]; then
  fail "the help names ${address#file://}, which is not installed"
elif ! grep -q '^### `env-list`$' "$root/all${address#file://}"; then
  fail "the command reference has no env-list section"
fi

# Every completion file parses in its shell (bash_completion_test.sh tries bash's for real).
for shell in zsh fish; do
  command -v $shell >/dev/null || fail "$shell is missing (scripts/setup.sh installs it)"
done
for program in velquoran-cli velquoran-sim; do
  bash -n "$installed/share/bash-completion/completions/$program" ||
    fail "bash cannot parse the completion of $program"
  zsh -n "$installed/share/zsh/vendor-completions/_$program" ||
    fail "zsh cannot parse _$program"
  fish --no-execute "$installed/share/fish/vendor_completions.d/$program.fish" ||
    fail "fish cannot parse $program.fish"
done

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed layout, Debian files, version, documentation address and completion files are as expected"
