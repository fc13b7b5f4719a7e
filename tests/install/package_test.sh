#!/usr/bin/env bash
# Checks the two Debian packages in a folder: lintian shows no error or warning (the static
# client's override aside), each package's fields are what a user of apt sees as intended,
# and the unpacked files complete in bash.
# Usage: package_test.sh <folder holding the .deb files>
set -euo pipefail

debs=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velquoran-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cli_deb=$(compgen -G "$debs/velquoran-cli_*.deb") || { echo "no velquoran-cli .deb in $debs" >&2; exit 1; }
sim_deb=$(compgen -G "$debs/velquoran-sim_*.deb") || { echo "no velquoran-sim .deb in $debs" >&2; exit 1; }
[[ $(compgen -G "$debs/*.deb" | wc -l) == 2 ]] || fail "$debs holds other packages than the two"

# Every tag down to the informational ones, and the overridden ones with their reasons. (With
# --show-overrides lintian fails on the overridden tag, so the status comes from a run
# without it.)
lintian --version
lintian -I --show-overrides "$cli_deb" "$sim_deb" 2>&1 | grep -v '^running with root privileges' |
  tee "$work/lintian.txt" || true
lintian -I --fail-on error,warning "$cli_deb" "$sim_deb" >/dev/null 2>&1 ||
  fail "lintian reports errors or warnings"
for tag in statically-linked-binary 'embedded-library libidn2-0'; do
  grep -q "^O: velquoran-cli: $tag \[usr/bin/velquoran-cli\]" "$work/lintian.txt" ||
    fail "the static client's override of $tag is not used"
done
grep -q "^O: velquoran-cli: embedded-library libidn2-0 \[usr/bin/velquoran-mcp\]" "$work/lintian.txt" ||
  fail "the server's override of embedded-library is not used"
grep -E '^[EWIP]: [^ ]+ unused-override' "$work/lintian.txt" && fail "an override is no longer needed"
# Informational, but asked for all the same: the simulator's hardening and no .comment.
grep -E '^[EWIP]: [^ ]+ (hardening-|binary-has-unneeded-section)' "$work/lintian.txt" &&
  fail "lintian finds the hardening or the stripping incomplete"

field() { dpkg-deb -f "$1" "$2"; }
[[ $(field "$cli_deb" Package) == velquoran-cli ]] || fail "the client package is not named velquoran-cli"
[[ $(field "$sim_deb" Package) == velquoran-sim ]] || fail "the simulator package is not named velquoran-sim"
version=$(field "$cli_deb" Version)
[[ $(field "$sim_deb" Depends) == *"velquoran-cli (= $version)"* ]] ||
  fail "velquoran-sim does not depend on velquoran-cli $version: $(field "$sim_deb" Depends)"
for deb in "$cli_deb" "$sim_deb"; do
  while IFS= read -r line; do
    ((${#line} <= 80)) || fail "$(basename "$deb"): description line over 80 columns: $line"
  done < <(field "$deb" Description)
done

# Each program ships in its own package only (tests/install/install_layout_test.sh checks
# the whole layout of each).
cli_files=$(dpkg-deb -c "$cli_deb")
sim_files=$(dpkg-deb -c "$sim_deb")
grep -q ' \./usr/bin/velquoran-cli$' <<<"$cli_files" || fail "velquoran-cli is not in its package"
grep -q ' \./usr/bin/velquoran-mcp$' <<<"$cli_files" || fail "velquoran-mcp is not in the client's package"
grep -q ' \./usr/share/man/man1/velquoran-mcp\.1\.gz$' <<<"$cli_files" ||
  fail "velquoran-mcp's manual page is not in the client's package"
grep -q 'velquoran-sim' <<<"$cli_files" && fail "the client package holds simulator files"
grep -q ' \./usr/bin/velquoran-sim$' <<<"$sim_files" || fail "velquoran-sim is not in its package"

# Completion from the files as the packages unpack them.
dpkg-deb -x "$cli_deb" "$work/root"
dpkg-deb -x "$sim_deb" "$work/root"
bash "$here/bash_completion_test.sh" "$work/root/usr/share" || fail "bash completion of the packaged files"

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "both packages are lintian-clean, well formed, and complete in bash"
