#!/usr/bin/env bash
# Bash completion of velquoran-cli and velquoran-sim as installed, in two ways:
#  - a non-interactive bash given COMP_WORDS split from the typed line the way bash splits
#    it (at blanks, and at every run of the other COMP_WORDBREAKS characters, so that
#    "--timeout=5" arrives as "--timeout" "=" "5"), for a table of lines;
#  - an interactive bash on a terminal (tmux), where bash itself splits the line and
#    readline shows the result, for the lines that matter most.
# Each runs once with the bash-completion package loaded (which finds the files by name on
# the first <Tab>) and once without it (the files sourced by hand).
#
# Usage: bash_completion_test.sh <share folder>   (holding bash-completion/completions/)
#        bash_completion_test.sh --install <build folder> [cmake]
set -euo pipefail

bash_completion_script=/usr/share/bash-completion/bash_completion
work=$(mktemp -d "${TMPDIR:-/tmp}/velquoran-completion.XXXXXX")
# Each terminal session gets a server of its own: kill-server returns before the old server
# has gone, and a new session on the same socket can reach the dying one.
tmux_socket=
cleanup() {
  local socket
  for socket in "$work"/tmux.*; do
    [[ -S $socket ]] && tmux -S "$socket" kill-server 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

if [[ $1 == --install ]]; then
  DESTDIR=$work/root "${3:-cmake}" --install "$2" --prefix /usr >/dev/null
  share=$work/root/usr/share
else
  share=$1
fi
completions=$share/bash-completion/completions

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for needed in "$completions/velquoran-cli" "$completions/velquoran-sim" "$bash_completion_script"; do
  [[ -f $needed ]] || { echo "missing $needed (scripts/setup.sh installs bash-completion)" >&2; exit 1; }
done
command -v tmux >/dev/null || { echo "tmux is missing (scripts/setup.sh installs it)" >&2; exit 1; }

# A clean environment for every bash started here.
clean_env=(env -i "PATH=/usr/bin:/bin" "HOME=$work" "TERM=xterm" "LANG=C.UTF-8")

# --- COMP_WORDS as bash builds them ------------------------------------------------------

# Completes at the end of `line` and prints the candidates sorted, space-separated. `mode` is
# "package" (bash-completion loaded, the file found by its loader) or "plain" (sourced).
complete_line() {
  local mode=$1 line=$2
  "${clean_env[@]}" "XDG_DATA_DIRS=$share" bash --norc --noprofile -c '
    mode=$1 line=$2 completions=$3 bash_completion_script=$4
    cd "$5"
    command=${line%% *}
    if [[ $mode == package ]]; then
      source "$bash_completion_script"
      __load_completion "$command" || exit 11
    else
      source "$completions/$command" || exit 11
    fi
    registration=$(complete -p "$command") || exit 12
    function=${registration#*-F }
    function=${function%% *}

    # Runs of blanks part words and vanish; every run of the other word-break characters
    # is a word of its own. The last word is the one at the cursor, empty after a blank.
    COMP_WORDS=()
    word= in_breaks=0
    for ((i = 0; i < ${#line}; i++)); do
      c=${line:i:1}
      if [[ $c == [[:blank:]] ]]; then
        [[ -n $word ]] && COMP_WORDS+=("$word")
        word=
      elif [[ $COMP_WORDBREAKS == *"$c"* ]]; then
        ((in_breaks)) || { [[ -n $word ]] && COMP_WORDS+=("$word"); word=; }
        word+=$c in_breaks=1
      else
        ((in_breaks)) && { COMP_WORDS+=("$word"); word=; }
        word+=$c in_breaks=0
      fi
    done
    COMP_WORDS+=("$word")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    "$function" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' complete_line "$mode" "$line" "$completions" "$bash_completion_script" "$work/files"
}

mkdir -p "$work/files/logs"
touch "$work/files/state.json" "$work/files/status.txt"

# line<TAB>candidates, the candidates sorted and space-separated.
cases=(
  $'velquoran-cli env-l\tenv-list'
  $'velquoran-cli stop-\tstop-all-browsers stop-browser'
  $'velquoran-cli --timeout=5 stop-\tstop-all-browsers stop-browser'
  $'velquoran-cli --timeout 5 stop-\tstop-all-browsers stop-browser'
  $'velquoran-cli -p 6873 stop-\tstop-all-browsers stop-browser'
  $'velquoran-cli -p=6873 stop-\tstop-all-browsers stop-browser'
  $'velquoran-cli --port=6873 --json-stdin -H 127.0.0.1 stop-b\tstop-browser'
  $'velquoran-cli --local-api-key=a=b stop-b\tstop-browser'
  $'velquoran-cli clie\tclient-version'
  $'velquoran-cli --ti\t--timeout'
  $'velquoran-cli help grou\tgroup-create group-del group-list'
  $'velquoran-cli --timeout=5 help grou\tgroup-create group-del group-list'
  # Values are the user's to type, in either form.
  $'velquoran-cli --timeout \t'
  $'velquoran-cli --timeout=\t'
  $'velquoran-cli --timeout=5\t'
  $'velquoran-cli -p \t'
  # After the subcommand come its key=value arguments, the environment's code first; the
  # codes themselves are asked of the desktop client (live_completion_test.sh).
  $'velquoran-cli stop-browser cont\tcontainerCode='
  $'velquoran-cli stop-browser \tcontainerCode='
  $'velquoran-cli -p 6873 help stop-browser \t'
  $'velquoran-cli client-version \t'
  $'velquoran-cli --timeout=5 stop-browser containerCode=1 st\t'
  $'velquoran-sim --no\t--no-admin --no-ipc'
  $'velquoran-sim --port=0 --qu\t--quiet'
  $'velquoran-sim --port 0 --qu\t--quiet'
  $'velquoran-sim --port \t'
  $'velquoran-sim --port=\t'
)
# Options whose value is a file complete files, in both forms: the simulator's help names
# them ("--log <file>").
sim=$share/../bin/velquoran-sim
[[ -x $sim ]] || { echo "missing $sim" >&2; exit 1; }
file_options=$("${clean_env[@]}" "$sim" --help |
  sed -nE 's/^  (-[A-Za-z], )?(--[a-z-]+) (<[Ff][Ii][Ll][Ee]>|[Ff][Ii][Ll][Ee])( .*)?$/\2/p')
for option in $file_options; do
  cases+=("velquoran-sim $option st"$'\t'"state.json status.txt")
  cases+=("velquoran-sim $option=st"$'\t'"state.json status.txt")
  cases+=("velquoran-sim $option=lo"$'\t'"logs")
done

for mode in package plain; do
  for entry in "${cases[@]}"; do
    line=${entry%%$'\t'*}
    want=${entry#*$'\t'}
    got=$(complete_line "$mode" "$line" | sort | paste -sd ' ') ||
      { fail "[$mode] completing '$line' failed"; continue; }
    [[ $got == "$want" ]] || fail "[$mode] '$line<TAB>' offered '$got', not '$want'"
  done
done

# --- An interactive bash on a terminal ------------------------------------------------------

rc=$work/bashrc
# Lines are typed one at a time into a fresh prompt; readline lists ambiguous candidates at
# the first <Tab> and beeps at no one.
cat >"$rc" <<'EOF'
PS1='$ '
bind 'set show-all-if-ambiguous on'
bind 'set bell-style none'
bind 'set completion-query-items 0'
bind 'set page-completions off'
EOF

# Polls the pane until one of its lines matches the pattern `want`, for at most 5 s.
pane_shows() {
  local want=$1 pane line
  for _ in $(seq 50); do
    pane=$(tmux -S "$tmux_socket" capture-pane -p -t completion)
    while IFS= read -r line; do
      # shellcheck disable=SC2053 # a pattern on purpose
      [[ $line == $want ]] && return 0
    done <<<"$pane"
    sleep 0.1
  done
  echo "--- pane:" >&2
  echo "$pane" >&2
  return 1
}

# Types `line`, presses <Tab> and waits for a screen line matching `want`; the line is then
# dropped.
check_typed() {
  local mode=$1 line=$2 want=$3
  tmux -S "$tmux_socket" send-keys -t completion -l "$line"
  tmux -S "$tmux_socket" send-keys -t completion Tab
  pane_shows "$want" || fail "[$mode, terminal] '$line<TAB>' did not show '$want'"
  tmux -S "$tmux_socket" send-keys -t completion C-c
  tmux -S "$tmux_socket" send-keys -t completion -l 'clear'
  tmux -S "$tmux_socket" send-keys -t completion Enter
  sleep 0.2
}

for mode in package plain; do
  tmux_socket=$work/tmux.$mode
  if [[ $mode == package ]]; then
    printf 'source %q\n' "$bash_completion_script" >"$rc.$mode"
  else
    printf 'source %q\nsource %q\n' "$completions/velquoran-cli" "$completions/velquoran-sim" \
      >"$rc.$mode"
  fi
  cat "$rc" >>"$rc.$mode"
  echo 'echo ready' >>"$rc.$mode"
  tmux -S "$tmux_socket" -f /dev/null new-session -d -s completion -x 200 -y 40 \
    "${clean_env[@]}" "XDG_DATA_DIRS=$share" bash --noprofile --rcfile "$rc.$mode" -i
  if pane_shows 'ready'; then
    # One candidate: the word is completed in the line.
    check_typed "$mode" 'velquoran-cli --timeout=5 stop-b' '$ velquoran-cli --timeout=5 stop-browser'
    check_typed "$mode" 'velquoran-cli -p 6873 stop-b' '$ velquoran-cli -p 6873 stop-browser'
    check_typed "$mode" 'velquoran-sim --port=0 --qu' '$ velquoran-sim --port=0 --quiet'
    # Two: listed under the line.
    check_typed "$mode" 'velquoran-cli --timeout=5 stop-' '*stop-all-browsers*stop-browser*'
    check_typed "$mode" 'velquoran-cli -p 6873 stop-' '*stop-all-browsers*stop-browser*'
  else
    fail "[$mode, terminal] bash did not start"
  fi
  tmux -S "$tmux_socket" kill-server 2>/dev/null || true
done

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "bash completion works with and without bash-completion, on a terminal too"
