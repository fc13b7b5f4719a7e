#!/usr/bin/env bash
# Set-up, release build, and a short session against velquoran-sim, the desktop-client
# simulator: no desktop client is needed, and nothing is left running afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo builds the two programs only, so it needs neither the test libraries nor their
# set-up (scripts/test.sh installs those).
bash scripts/setup.sh --demo
cmake --preset release -DVELQUORAN_BUILD_TESTS=OFF >/dev/null
# The linker's note on getaddrinfo in a static program is left out of what the build prints:
# docs/DEVELOPING.md says why it is harmless here. A failed build shows everything.
build_log=$(mktemp "${TMPDIR:-/tmp}/velquoran-demo-build.XXXXXX")
if ! cmake --build --preset release --target velquoran-cli velquoran-sim >"$build_log" 2>&1; then
  cat "$build_log" >&2
  rm -f "$build_log"
  exit 1
fi
grep -v -e '(name_lookup\.cpp\.o): in function' \
  -e "warning: Using 'getaddrinfo' in statically linked applications" "$build_log" || true
rm -f "$build_log"

cli=$PWD/build/release/velquoran-cli
sim=$PWD/build/release/velquoran-sim
socket=/tmp/Velquoran-cli
lock=/tmp/velquoran-tests.lock
log=$(mktemp "${TMPDIR:-/tmp}/velquoran-demo.XXXXXX")
sim_pid=
socket_inode=

# Whatever happens, the simulator goes, and with it its socket.
cleanup() {
  if [[ -n $sim_pid ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$sim_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$sim_pid" 2>/dev/null; then
      kill -KILL "$sim_pid" 2>/dev/null || true
    fi
    wait "$sim_pid" 2>/dev/null || true
  fi
  # A simulator that had to be killed could not remove its socket; remove it only if it is
  # still the one it made.
  if [[ -n $socket_inode && -S $socket && $(stat -c %i "$socket") == "$socket_inode" ]]; then
    rm -f "$socket"
  fi
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Tests on this machine use the same socket path; they take this lock, and so does the demo
# for as long as its simulator listens there.
exec 9>"$lock"
if ! flock -n 9; then
  echo "waiting for $lock (tests are using $socket)..."
  flock -w 900 9
fi

# Port 0: any free port will do, because velquoran-cli asks the simulator for it over the
# socket, as it would ask the desktop client.
"$sim" --port 0 --exit-after 300 >"$log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do
  grep -q "Stop with Ctrl-C" "$log" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    cat "$log" >&2
    echo "velquoran-sim did not start" >&2
    exit 1
  fi
  sleep 0.05
done
grep -q "Stop with Ctrl-C" "$log" || {
  cat "$log" >&2
  echo "velquoran-sim did not start in time" >&2
  exit 1
}
socket_inode=$(stat -c %i "$socket")
sed -n '1,4p' "$log"

step() {
  echo
  echo "\$ velquoran-cli $*"
  local status=0
  "$cli" "$@" || status=$?
  echo "(exit status $status)"
  return "$status"
}

step client-version
step env-list
step start-browser containerCode=11895682
step browser-status
step stop-browser containerCode=11895682

kill -TERM "$sim_pid"
wait "$sim_pid"
sim_pid=
echo
echo "velquoran-sim stopped; $socket removed: $([[ -e $socket ]] && echo no || echo yes)"
