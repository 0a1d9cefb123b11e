#!/usr/bin/env bash
# Builds in release mode, runs every benchmark and prints one table: each figure, its goal and
# whether it is met. Timings are paired in the same run with their reference where one exists (a
# bare Qt Quick window for start-up; for each sealed round trip a plain, uncompressed POST that
# carries the same bytes each way).
#
#   bench/run.sh [--quick]
#
# VEDOVOZI_BENCH_JOBS sets the build's parallel jobs (default: every core).
#
# --quick: 3 start-up runs instead of 10 and 10 s connected instead of 60 (for trying things out;
# the table's goals are for the full run). Everything lives in build-bench/ (or
# $VEDOVOZI_BENCH_BUILD_DIR): the release build, a backend with its own data on 127.0.0.1:18899,
# and the fake core as the core. No setting of the machine is touched (private HOMEs, fake
# reg/gsettings); runs that start a core hold the machine-wide core-ports lock. Beside the table,
# bench-login-smaps.txt says which mappings and heaps hold the login screen's resident pages
# (bench/tools/smaps.py; bench/tools/login_smaps.sh runs it for any build's program).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

runs=10
seconds=60
if [ "${1:-}" = "--quick" ]; then runs=3; seconds=10; fi

bash scripts/setup.sh >/dev/null
build="${VEDOVOZI_BENCH_BUILD_DIR:-$root/build-bench}"
port=18899
base="http://127.0.0.1:$port"
# VEDOVOZI_BENCH_JOBS: build jobs (a shared machine wants fewer than every core).
jobs="${VEDOVOZI_BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}"
configure() {
  # -O2: GCC 12's -O3 reports false -Wrestrict warnings inside std::string (warnings are errors).
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DVEDOVOZI_BUILD_TESTS=ON \
    -DVEDOVOZI_PROD_API_BASE="$base" -DVEDOVOZI_DEV_API_BASE="$base" \
    -DVEDOVOZI_GEO_HOST="127.0.0.1:$port" -DVEDOVOZI_CONNECTIVITY_HOST="127.0.0.1:$port" "$@" >/dev/null
}

echo "bench: building (release) in $build"
configure
cmake --build "$build" --parallel "$jobs" --target vedovozi-backend >/dev/null
backend="$build/bin/vedovozi-backend"
data="$build/bench-backend"
rm -rf "$data"
pub="$("$backend" keygen --data "$data" | tail -n 1)"
configure -DVEDOVOZI_SERVER_PUBKEY_B64="$pub"
cmake --build "$build" --parallel "$jobs" --target revididi_voduzi app fake-core bench_startup \
  bench_bare_window bench_session bench_vpn bench_envelope backend_bench bench_backend_load | grep -E "error:|FAILED" -A5 || true
bin="$build/bin"
# The session benchmark's core: the fake core beside the program, found by the usual search.
ln -sf fake-core-dir/xray "$bin/xray"

email="bench@vedovozi.local"
password="bench-$(head -c 9 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
# Every start-up run signs in as a new device and the backend lets an account add 20 a day: the
# session benchmark signs in with an account of its own.
session_email="bench-session@vedovozi.local"
"$backend" admin --data "$data" seed-demo >/dev/null
for user in "$email" "$session_email"; do
  "$backend" admin --data "$data" create-user "$user" "$password" "Bench User" >/dev/null
  "$backend" admin --data "$data" activate "$user" standard monthly >/dev/null
done

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "bench: 127.0.0.1:$port is in use; stop what listens there first" >&2
  exit 1
fi
"$backend" serve --data "$data" --listen "127.0.0.1:$port" >"$build/bench-backend.log" 2>&1 &
backend_pid=$!
xvfb_pid=""
cleanup() {
  kill "$backend_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$base/generate_204" && break
  sleep 0.1
done

# A virtual display for the Xvfb figures.
display=""
if command -v Xvfb >/dev/null; then
  exec 5< <(Xvfb -displayfd 1 -screen 0 1600x900x24 -nolisten tcp 2>/dev/null & echo "pid $!")
  read -r _ xvfb_pid <&5
  read -r num <&5 || true
  [ -n "${num:-}" ] && display=":$num"
fi

out="$build/bench-results.txt"
: >"$out"
fig() { printf '%s %s\n' "$1" "$2" >>"$out"; }
median_of() { sed -n "s/^$1 *(ms): min [0-9.]*  median \\([0-9.]*\\).*/\\1/p; s/^$1 *(MB): min [0-9.]*  median \\([0-9.]*\\).*/\\1/p"; }

startup() {  # name platform args...
  local name="$1" platform="$2"; shift 2
  local text
  if [ "$platform" = offscreen ]; then
    text="$(env -u DISPLAY QT_QPA_PLATFORM=offscreen "$bin/bench_startup" --runs "$runs" "$@")"
  else
    [ -n "$display" ] || return 0
    text="$(DISPLAY="$display" QT_QPA_PLATFORM=xcb "$bin/bench_startup" --runs "$runs" "$@")"
  fi
  echo "$text" >"$build/bench-startup-$name-$platform.txt"
  fig "frame_${name}_${platform}" "$(echo "$text" | median_of "first frame")"
  fig "rss_${name}_${platform}" "$(echo "$text" | median_of "resident 1 s after")"
}

echo "bench: start-up ($runs runs each)"
for platform in offscreen xvfb; do
  startup bare "$platform" --program "$bin/bench_bare_window"
  startup login "$platform"
  startup home "$platform" --seed-with "$bin/bench_session" --email "$email" --password "$password"
done

# Where the login screen's resident pages are, per mapping (not a figure of the table).
env -u DISPLAY TOP=40 bash "$root/bench/tools/login_smaps.sh" "$bin/revididi_voduzi" >"$build/bench-login-smaps.txt" 2>&1 ||
  echo "bench: the login screen's smaps breakdown failed" >&2

echo "bench: signed in and connected ($seconds s)"
{ env -u DISPLAY QT_QPA_PLATFORM=offscreen "$bin/bench_session" --email "$session_email" --password "$password" \
  --seconds "$seconds" || echo "bench: bench_session failed" >&2; } | tee "$build/bench-session.txt" | sed -n 's/^figure \([^ ]*\) \([^ ]*\).*/\1 \2/p' >>"$out"

echo "bench: VPN engine"
# bench_vpn binds the core's fixed loopback ports. Where the machine allows it (root, `ip`), it runs
# in a network namespace of its own, so that a core another checkout left running cannot fail it.
isolated=()
if command -v ip >/dev/null && unshare -n ip link set lo up 2>/dev/null; then
  isolated=(unshare -n sh -c 'ip link set lo up && exec "$0" "$@"')
fi
"${isolated[@]}" "$bin/bench_vpn" --benchmark_format=json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  >"$build/bench-vpn.json" 2>"$build/bench-vpn.err" || echo "bench: bench_vpn failed (see $build/bench-vpn.err)" >&2
echo "bench: envelope"
"$bin/bench_envelope" --benchmark_format=json --benchmark_min_time=2 >"$build/bench-envelope.json" 2>/dev/null ||
  echo "bench: bench_envelope failed" >&2
echo "bench: backend load"
{ "$bin/bench_backend_load" --clients 50 --seconds 10 || echo "bench: backend load had failed answers" >&2; } |
  tee "$build/bench-backend-load.txt" | sed -n 's/^figure \([^ ]*\) \([^ ]*\).*/\1 \2/p' >>"$out"

python3 "$root/bench/table.py" "$out" "$build"
echo "The login screen's resident memory per mapping: $build/bench-login-smaps.txt"
