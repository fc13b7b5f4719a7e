#!/usr/bin/env bash
# Completion of live environment codes in real interactive bash, zsh and fish sessions (tmux),
# against the simulator: up (codes found over IPC, and with -p on the line), down, answering
# after 5 s, and with a socket that accepts and never answers. The program on PATH is a
# wrapper that logs every start, so the test sees that loading the scripts and completing
# anything but a code never runs it. Once, through `script`, the colours on a terminal.
#
# Usage: live_completion_test.sh <build folder>
# Uses /tmp/Velquoran-cli: run under the shared test lock (ctest holds it through RESOURCE_LOCK
# when started as `flock /tmp/velquoran-tests.lock ctest ...`).
set -euo pipefail

build=$(realpath "$1")
cli=$build/velquoran-cli
sim=$build/velquoran-sim
docs=$build/docs
socket_path=/tmp/Velquoran-cli
# A run that gives up on the desktop client is about 1.5 s; the checks allow for a loaded
# machine on top.
bound_ms=2000

for needed in tmux zsh fish script; do
  command -v "$needed" >/dev/null || { echo "$needed is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
for needed in "$cli" "$sim" "$docs/velquoran-cli.bash" "$docs/_velquoran-cli" "$docs/velquoran-cli.fish"; do
  [[ -e $needed ]] || { echo "missing $needed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velquoran-live-completion.XXXXXX")
sim_pid=
stop_sim() {
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}
cleanup() {
  stop_sim
  local socket
  for socket in "$work"/tmux.*; do
    [[ -S $socket ]] && tmux -S "$socket" kill-server 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A socket left by a simulator that died would answer nobody; one with a live server behind it
# is not ours to touch.
if [[ -S $socket_path ]]; then
  if timeout 2 env -i "$cli" client-version >/dev/null 2>&1; then
    echo "a server already listens on $socket_path" >&2
    exit 1
  fi
  rm -f "$socket_path"
fi

# The program as the shells find it: logs each start, then runs the build's binary.
mkdir -p "$work/bin" "$work/zfunctions" "$work/zdot"
calls=$work/calls.log
: >"$calls"
cat >"$work/bin/velquoran-cli" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>'$calls'
exec '$cli' "\$@"
EOF
chmod +x "$work/bin/velquoran-cli"
cp "$docs/_velquoran-cli" "$work/zfunctions/"

clean_env=(env -i "PATH=$work/bin:/usr/bin:/bin" "HOME=$work" "TERM=xterm" "LANG=C.UTF-8"
  "XDG_CONFIG_HOME=$work/config" "XDG_DATA_HOME=$work/data" "XDG_CACHE_HOME=$work/cache")

# --- reading the codes from the reply -----------------------------------------------------
# The bash script's reader, given a stand-in for the program that prints a reply as the program
# does and exits with a given status.
cat >"$work/stand-in" <<'EOF'
#!/bin/bash
cat "$REPLY_FILE"
exit "$REPLY_STATUS"
EOF
chmod +x "$work/stand-in"
cat >"$work/reply.json" <<'EOF'
{
  "code": 0,
  "data": {
    "list": [
      {
        "containerCode": 1,
        "containerGroup": "between",
        "containerName": "one"
      },
      {
        "containerCode": "A-2",
        "remark": ""
      },
      {
        "containerCode": "has blank",
        "containerName": "skipped"
      },
      {
        "containerCode": {
          "containerCode": 4,
          "containerName": "名字 4"
        },
        "containerName": "outer"
      },
      {
        "containerCode": 5,
        "nested": {
          "containerName": "not its name"
        }
      }
    ]
  },
  "msg": "成功"
}
EOF
codes_from() {
  REPLY_FILE=$work/reply.json REPLY_STATUS=$1 bash -c \
    'source "$1"; _velquoran_cli_codes "$2" -p 1' _ "$docs/velquoran-cli.bash" "$work/stand-in"
}
[[ $(codes_from 0) == $'1\tone\nA-2\n4\t名字 4\n5' ]] ||
  fail "the codes read from the reply are: $(codes_from 0 | od -c | head -20)"
[[ -z $(codes_from 1) ]] || fail "a failed call still offers: $(codes_from 1)"

# --- the shells -------------------------------------------------------------------------------

cat >"$work/bashrc" <<EOF
PS1='\$ '
bind 'set show-all-if-ambiguous on'
bind 'set bell-style none'
bind 'set completion-query-items 0'
bind 'set page-completions off'
source '$docs/velquoran-cli.bash'
echo ready
EOF
cat >"$work/zdot/.zshrc" <<EOF
PS1='$ '
fpath=('$work/zfunctions' \$fpath)
autoload -Uz compinit
compinit -u -D
unsetopt beep
echo ready
EOF
fish_init="set -g fish_greeting; function fish_prompt; echo -n '$ '; end; source '$docs/velquoran-cli.fish'; echo ready"

shells=(bash zsh fish)
start_shell() {
  local shell=$1 command
  case $shell in
    bash) command=(bash --noprofile --rcfile "$work/bashrc" -i) ;;
    zsh) command=(env "ZDOTDIR=$work/zdot" zsh -i) ;;
    fish) command=(fish --no-config -i -C "$fish_init") ;;
  esac
  tmux -S "$work/tmux.$shell" -f /dev/null new-session -d -s live -x 200 -y 40 \
    "${clean_env[@]}" "${command[@]}"
}

pane() {
  tmux -S "$work/tmux.$1" capture-pane -p -t live
}

# Polls the pane of `shell` every 20 ms until one of its lines matches the pattern `want`, for
# at most `tenths` tenths of a second.
pane_shows() {
  local shell=$1 want=$2 tenths=${3:-50} line
  for ((try = 0; try < 5 * tenths; try++)); do
    while IFS= read -r line; do
      # shellcheck disable=SC2053 # a pattern on purpose
      [[ $line == $want ]] && return 0
    done < <(pane "$shell")
    sleep 0.02
  done
  return 1
}

keys() {
  tmux -S "$work/tmux.$1" send-keys -t live "${@:2}"
}

# A fresh screen with an empty line and an empty log.
reset_shell() {
  local shell=$1
  keys "$shell" C-c
  sleep 0.1
  keys "$shell" -l 'clear'
  keys "$shell" Enter
  sleep 0.3
  : >"$calls"
}

now_ms() {
  local now=$EPOCHREALTIME
  echo $((${now/./} / 1000))
}

# Types `line`, presses <Tab> and waits for a screen line matching `want`; prints how long
# that took in milliseconds.
complete_until() {
  local shell=$1 line=$2 want=$3 started
  keys "$shell" -l "$line"
  started=$(now_ms)
  keys "$shell" Tab
  if ! pane_shows "$shell" "$want" 50; then
    echo "--- $shell pane:" >&2
    pane "$shell" >&2
    return 1
  fi
  echo $(($(now_ms) - started))
}

timings=()
record() {
  timings+=("$(printf '%-5s %-34s %5s ms' "$1" "$2" "$3")")
}

# `line` ends in "containerCode="; its <Tab> must offer the seeded codes (with their names
# in zsh and fish), after exactly one start of the program with `logged` as its arguments.
# zsh and fish first put the codes' common beginning on the line; zsh lists them at the second
# <Tab>, fish at once.
expect_codes() {
  local scenario=$1 shell=$2 line=$3 logged=$4 want elapsed
  reset_shell "$shell"
  case $shell in
    bash) want='*11895682*11895683*11895684*' ;;
    zsh) want="\$ ${line}1189568" ;;
    fish) want='*11895682*(sim-env-1)*11895684*(sim-env-3)*' ;;
  esac
  if elapsed=$(complete_until "$shell" "$line" "$want"); then
    record "$shell" "$scenario" "$elapsed"
    ((elapsed < bound_ms)) || fail "[$shell, $scenario] the codes took $elapsed ms"
    if [[ $shell == zsh ]]; then
      keys "$shell" Tab
      pane_shows "$shell" '*11895682*sim-env-1*' || fail "[$shell, $scenario] no list of codes"
      pane_shows "$shell" '*11895684*sim-env-3*' 1 || fail "[$shell, $scenario] names missing"
    fi
  else
    fail "[$shell, $scenario] '$line<TAB>' did not offer the codes"
  fi
  # zsh's second <Tab> asks again.
  local starts=1
  [[ $shell == zsh ]] && starts=2
  [[ $(cat "$calls") == "$(for ((i = 0; i < starts; i++)); do echo "$logged"; done)" ]] ||
    fail "[$shell, $scenario] the program ran as '$(cat "$calls")', not $starts times '$logged'"
}

# The <Tab> after `line` offers nothing and prints nothing, and ends within the bound: a key
# typed right after it shows on the line once the completion is over.
expect_nothing() {
  local scenario=$1 shell=$2 line=$3 elapsed screen
  reset_shell "$shell"
  keys "$shell" -l "$line"
  local started
  started=$(now_ms)
  keys "$shell" Tab
  keys "$shell" -l 'Z'
  if pane_shows "$shell" "\$ ${line}Z" 60; then
    elapsed=$(($(now_ms) - started))
    record "$shell" "$scenario" "$elapsed"
    ((elapsed < bound_ms)) || fail "[$shell, $scenario] the completion took $elapsed ms"
  else
    fail "[$shell, $scenario] '$line<TAB>' did not leave the line as it was"
  fi
  screen=$(pane "$shell" | grep -v '^$' || true)
  [[ $screen == "\$ ${line}Z" ]] || fail "[$shell, $scenario] the screen shows: $screen"
  [[ $(wc -l <"$calls") -eq 1 ]] || fail "[$shell, $scenario] the program ran $(wc -l <"$calls") times"
}

# Starts the simulator on a free port with the given options and waits until it answers;
# sets `port`.
start_sim() {
  local attempt
  for ((attempt = 0; attempt < 5; attempt++)); do
    port=$((20000 + RANDOM % 40000))
    "${clean_env[@]}" "$sim" --port "$port" --quiet --exit-after 120 "$@" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    for _ in $(seq 50); do
      # Whatever its latency, it listens; the socket, when there is one, comes first.
      if (: <>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        [[ $* == *"--ipc none"* || -S $socket_path ]] && return 0
      fi
      kill -0 "$sim_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_sim
  done
  echo "the simulator did not start:" >&2
  cat "$work/sim.out" >&2
  exit 1
}

for shell in "${shells[@]}"; do start_shell "$shell"; done
for shell in "${shells[@]}"; do
  pane_shows "$shell" 'ready' 100 || { pane "$shell" >&2; fail "$shell did not start"; }
done
[[ ! -s $calls ]] || fail "loading the completion scripts ran the program: $(cat "$calls")"

start_sim
for shell in "${shells[@]}"; do
  # The key after a subcommand, without asking the desktop client anything.
  reset_shell "$shell"
  complete_until "$shell" 'velquoran-cli --timeout 5 start-browser ' \
    '$ velquoran-cli --timeout 5 start-browser containerCode=' >/dev/null ||
    fail "[$shell] the key was not offered after the subcommand"
  [[ ! -s $calls ]] || fail "[$shell] completing the key ran the program: $(cat "$calls")"

  expect_codes "simulator up" "$shell" 'velquoran-cli start-browser containerCode=' \
    '--timeout 1 env-list'
done
stop_sim

start_sim --ipc none
for shell in "${shells[@]}"; do
  expect_codes "up, no IPC, -p on the line" "$shell" \
    "velquoran-cli -p $port --timeout=9 stop-browser containerCode=" "-p $port --timeout 1 env-list"
done
stop_sim

for shell in "${shells[@]}"; do
  expect_nothing "simulator down" "$shell" 'velquoran-cli start-browser containerCode='
done

start_sim --latency 5000
for shell in "${shells[@]}"; do
  expect_nothing "answering after 5 s" "$shell" 'velquoran-cli start-browser containerCode='
done
stop_sim

start_sim --ipc silent
for shell in "${shells[@]}"; do
  expect_nothing "IPC accepts, never answers" "$shell" 'velquoran-cli start-browser containerCode='
done

# --- colour on a terminal, once through script(1) -----------------------------------------
# The terminal translates each line feed into CR LF.
esc=$'\e'
on_terminal() {
  "${clean_env[@]}" "$@" timeout 20 script -q -c "$cli -p $port --timeout 9 env-list" /dev/null \
    </dev/null || true
}
# The socket never answers, so the port is given; the simulator answers over HTTP at once.
coloured=$(on_terminal)
want_key="$esc[34;1m\"containerCode\"$esc[0m: $esc[0;39m11895682$esc[0m,"$'\r'
[[ $coloured == *"$want_key"* ]] || fail "on a terminal, env-list is not coloured: $(printf '%q' "${coloured:0:300}")"
[[ $coloured == *"$esc[34;1m\"containerName\"$esc[0m: $esc[0;32m\"sim-env-1\"$esc[0m,"$'\r'* ]] ||
  fail "on a terminal, strings are not green"
plain=$(on_terminal NO_COLOR=1)
piped=$("${clean_env[@]}" timeout 20 "$cli" -p "$port" --timeout 9 env-list || true)
[[ ${plain//$'\r'/} == "$piped" ]] || fail "with NO_COLOR the terminal does not get the piped bytes"
stop_sim

echo "completion timings (from <Tab> to the screen showing its end, 20 ms polls):"
printf '  %s\n' "${timings[@]}"
if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "live completion works in bash, zsh and fish, and stays within its bound"
