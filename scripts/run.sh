#!/usr/bin/env bash
# Runs the whole product locally: the reference backend with a demo catalogue and account, the two
# demo proxy nodes on loopback, and the client (against the local backend, with the v2ray-backed
# core adapter as its core). Everything it creates lives in .run/ (or $VEDOVOZI_RUN_DIR).
#
# The backend and the nodes stay up while a client of this run exists: the client restarted by an
# update, or a second start of the program, keeps them. The run ends, stopping them, when the user
# ends it (Ctrl+C, which also ends the clients) or a few seconds after the last client has ended.
#
# VEDOVOZI_RUN_LISTEN (default 127.0.0.1:8899) moves the backend; VEDOVOZI_RUN_PREBUILT=1 starts the
# programs already in the build folder without setup or build (the lifecycle test does this).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

prebuilt="${VEDOVOZI_RUN_PREBUILT:-0}"
[ "$prebuilt" = 1 ] || bash scripts/setup.sh

run_dir="${VEDOVOZI_RUN_DIR:-$root/.run}"
backend_data="$run_dir/backend"
build="${VEDOVOZI_BUILD_DIR:-$root/build}"
listen="${VEDOVOZI_RUN_LISTEN:-127.0.0.1:8899}"
base_url="http://$listen"
jobs="$(nproc 2>/dev/null || echo 2)"
mkdir -p "$run_dir" "$backend_data"
chmod 700 "$run_dir"

configure() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEDOVOZI_PROD_API_BASE="$base_url" -DVEDOVOZI_DEV_API_BASE="$base_url" "$@" >/dev/null
}

# 1. The backend program first: its key pair decides the public key compiled into the client.
if [ "$prebuilt" != 1 ]; then
  configure
  cmake --build "$build" --parallel "$jobs" --target vedovozi-backend
fi
backend="$build/bin/vedovozi-backend"

first_run=0
if ! pub="$("$backend" public-key --data "$backend_data" 2>/dev/null)"; then
  echo "run: creating the backend's key pair in $backend_data"
  pub="$("$backend" keygen --data "$backend_data" | tail -n 1)"
  first_run=1
fi

# The update signing key of the local backend: the client is built with its public half, so an
# update published with `admin publish-update` installs (and nothing else does).
if ! update_pub="$("$backend" admin --data "$backend_data" update-public-key 2>/dev/null)"; then
  echo "run: creating the update signing key in $backend_data"
  update_pub="$("$backend" admin --data "$backend_data" update-keygen | tail -n 1)"
fi

demo_file="$run_dir/demo-account.txt"
if [ "$first_run" = 1 ] || [ ! -f "$demo_file" ]; then
  echo "run: seeding the demo catalogue"
  "$backend" admin --data "$backend_data" seed-demo >/dev/null
  "$backend" admin --data "$backend_data" stripe on >/dev/null
  demo_email="demo@vedovozi.local"
  demo_password="$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 14)"
  "$backend" admin --data "$backend_data" create-user "$demo_email" "$demo_password" "Demo User" >/dev/null
  # A month of the Standard plan, so the demo account can connect at once.
  "$backend" admin --data "$backend_data" activate "$demo_email" standard monthly >/dev/null
  (umask 077; printf 'email=%s\npassword=%s\n' "$demo_email" "$demo_password" >"$demo_file")
fi
demo_email="$(sed -n 's/^email=//p' "$demo_file")"
demo_password="$(sed -n 's/^password=//p' "$demo_file")"

# 2. The client, built with that key.
if [ "$prebuilt" != 1 ]; then
  configure -DVEDOVOZI_SERVER_PUBKEY_B64="$pub" -DVEDOVOZI_UPDATE_PUBKEY_B64="$update_pub"
  cmake --build "$build" --parallel "$jobs" --target revididi_voduzi app xray-adapter
  # The client looks for its core beside the host program.
  ln -sf "xray-adapter/xray" "$build/bin/xray"
fi
program="$build/bin/revididi_voduzi"
program_real="$(readlink -f "$program")"

# The clients of this run: every process running this build's program, whoever started it (this
# script, the installer of an update, the user a second time).
clients() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$program_real" ] && echo "${p#/proc/}"
  done
  return 0
}

pids=()
stopping=0
cleanup() {
  [ "$stopping" = 0 ] || return 0
  stopping=1
  local c
  # Clients first (they disconnect and restore the proxy on SIGTERM), then what they used.
  for c in $(clients); do kill -TERM "$c" 2>/dev/null || true; done
  for _ in $(seq 1 100); do [ -z "$(clients)" ] && break; sleep 0.2; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bash scripts/demo-nodes.sh stop "$backend_data" >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "run: stopped the backend and the demo nodes"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The client starts a core on the fixed ports 10808, 10809 and 15490, which exist once per
# machine: the run holds the machine-wide lock that the tests and benchmarks starting a core also
# take, so neither breaks the other. The clients inherit it; the backend and the nodes do not.
exec 9>>/tmp/vedovozi-core-ports.lock
if ! flock -n 9; then
  echo "run: core ports: waiting for another run or test that holds /tmp/vedovozi-core-ports.lock"
  flock 9
fi

# 3. Backend and demo nodes.
"$backend" serve --data "$backend_data" --listen "$listen" >>"$run_dir/backend.log" 2>&1 9>&- &
pids+=("$!")
for _ in $(seq 1 100); do
  if curl -s -o /dev/null "$base_url/generate_204"; then break; fi
  sleep 0.1
done
VEDOVOZI_BACKEND="$backend" bash scripts/demo-nodes.sh start "$backend_data" >/dev/null 9>&-

echo
client_log="$run_dir/client.log"
echo "run: backend at $base_url, e-mail codes in $backend_data/outbox/"
echo "run: demo account  e-mail: $demo_email  password: $demo_password"
echo "run: logs  backend: $run_dir/backend.log  demo nodes: $backend_data/demo-nodes/{ss,vmess}.log  client: $client_log"
echo

# 4. The client on the current display, or on a virtual one when there is none.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if command -v Xvfb >/dev/null 2>&1; then
    display=":$((90 + RANDOM % 100))"
    echo "run: no display found; starting the client under Xvfb on $display"
    Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 9>&- &
    pids+=("$!")
    export DISPLAY="$display"
    sleep 0.5
  else
    echo "run: no display found and Xvfb is not installed; using the offscreen platform"
    export QT_QPA_PLATFORM=offscreen
  fi
fi

# A login session normally provides the per-user runtime folder; a bare shell (root, ssh) may not.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$run_dir/runtime"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
fi

# 5. The client, its output on the terminal and in its log. The run lasts while clients of it
# exist; a restart after an update leaves none for a moment (the installer waits for the old
# process to end, copies, then starts the new one), so the run ends only after a grace period
# without a client and without an installer script waiting in the program's folder.
"$program" "$@" > >(tee -a "$client_log") 2> >(tee -a "$client_log" >&2) &
first="$!"
grace="${VEDOVOZI_RUN_GRACE:-5}"
idle=0
while [ "$idle" -lt "$grace" ]; do
  if [ -n "$(clients)" ] || [ -e "$(dirname "$program_real")/_dedav_update.sh" ]; then
    idle=0
  else
    idle=$((idle + 1))
  fi
  sleep 1
done
wait "$first" 2>/dev/null || true
echo "run: the last client has ended"
