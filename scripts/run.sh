#!/usr/bin/env bash
# Runs the whole product locally: the reference backend with a demo catalogue and account, the two
# demo proxy nodes on loopback, and the client (against the local backend, with the v2ray-backed
# core adapter as its core). Everything it creates lives in .run/ (or $VEDOVOZI_RUN_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

run_dir="${VEDOVOZI_RUN_DIR:-$root/.run}"
backend_data="$run_dir/backend"
build="${VEDOVOZI_BUILD_DIR:-$root/build}"
listen="127.0.0.1:8899"
base_url="http://$listen"
jobs="$(nproc 2>/dev/null || echo 2)"
mkdir -p "$run_dir" "$backend_data"
chmod 700 "$run_dir"

configure() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEDOVOZI_PROD_API_BASE="$base_url" -DVEDOVOZI_DEV_API_BASE="$base_url" "$@" >/dev/null
}

# 1. The backend program first: its key pair decides the public key compiled into the client.
configure
cmake --build "$build" --parallel "$jobs" --target vedovozi-backend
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
configure -DVEDOVOZI_SERVER_PUBKEY_B64="$pub" -DVEDOVOZI_UPDATE_PUBKEY_B64="$update_pub"
cmake --build "$build" --parallel "$jobs" --target revididi_voduzi app xray-adapter
# The client looks for its core beside the host program.
ln -sf "xray-adapter/xray" "$build/bin/xray"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bash scripts/demo-nodes.sh stop "$backend_data" >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

# 3. Backend and demo nodes.
"$backend" serve --data "$backend_data" --listen "$listen" >>"$run_dir/backend.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 100); do
  if curl -s -o /dev/null "$base_url/generate_204"; then break; fi
  sleep 0.1
done
VEDOVOZI_BACKEND="$backend" bash scripts/demo-nodes.sh start "$backend_data" >/dev/null

echo
echo "run: backend at $base_url (log: $run_dir/backend.log, e-mail codes: $backend_data/outbox/)"
echo "run: demo account  e-mail: $demo_email  password: $demo_password"
echo

# 4. The client on the current display, or on a virtual one when there is none.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if command -v Xvfb >/dev/null 2>&1; then
    display=":$((90 + RANDOM % 100))"
    echo "run: no display found; starting the client under Xvfb on $display"
    Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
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

"$build/bin/revididi_voduzi" "$@"
