#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) into
# build-fuzz/ and runs them from the seed corpora in fuzz/corpus/.
#   scripts/fuzz.sh [short] [seconds]   every target for a few seconds (default 5); scripts/test.sh
#   scripts/fuzz.sh long [runs]         every target for 10 million executions (by hand, hours);
#                                       VEDOVOZI_FUZZ_MAX_SECONDS caps each target's time,
#                                       VEDOVOZI_FUZZ_PARALLEL targets run side by side (default 3)
#   scripts/fuzz.sh build               build only
# Inputs found along the way go to build-fuzz/corpus/<target>/ (the committed seeds stay as they
# are); a crash leaves its input in build-fuzz/artifacts/ and fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

mode="${1:-short}"
build="${VEDOVOZI_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${VEDOVOZI_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# JSON targets take inputs far past libFuzzer's default length (a 120 KB document nested 60,000
# levels deep once crashed the backend); their inputs also expand runs (fuzz/fuzz_support.h).
declare -A MAX_LEN=(
  [client_envelope_fuzz]=262144
  [records_fuzz]=262144
  [backend_verify_fuzz]=262144
  [backend_api_fuzz]=262144
  [stats_fuzz]=8192
  [update_fuzz]=262144
)
declare -A DICT=(
  [client_envelope_fuzz]=json.dict
  [records_fuzz]=json.dict
  [backend_verify_fuzz]=json.dict
  [backend_api_fuzz]=json.dict
  [update_fuzz]=json.dict
)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVEDOVOZI_BUILD_FUZZ=ON -DVEDOVOZI_BUILD_TESTS=OFF -DVEDOVOZI_BUILD_BENCH=OFF \
  -DVEDOVOZI_SERVER_PUBKEY_B64="" >/dev/null
cmake --build "$build" --parallel "$jobs" --target fuzzers
[ "$mode" = build ] && exit 0

# The targets this tree builds (one waits for the code it tests; see fuzz/CMakeLists.txt).
targets=()
for t in "${!MAX_LEN[@]}"; do
  [ -x "$build/fuzz/$t" ] && targets+=("$t")
done
IFS=$'\n' targets=($(sort <<<"${targets[*]}")); unset IFS

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/artifacts" "$build/logs"

# run_target NAME LIBFUZZER-ARGS...: runs one target, prints its summary line, returns its status.
run_target() {
  local t="$1"; shift
  local work="$build/corpus/$t" log="$build/logs/$t.log"
  mkdir -p "$work"
  local args=(-max_len="${MAX_LEN[$t]}" -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1)
  [ -n "${DICT[$t]:-}" ] && args+=(-dict="$root/fuzz/${DICT[$t]}")
  local start=$SECONDS status=0
  # The found inputs come first: libFuzzer adds new ones to the first folder only.
  (cd "$build" && "$build/fuzz/$t" "${args[@]}" "$@" "$work" "$root/fuzz/corpus/$t") >"$log" 2>&1 || status=$?
  local execs
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [ "$status" -eq 0 ]; then
    printf 'fuzz: %-22s %12s executions in %4ds, no crash\n' "$t" "${execs:-?}" $((SECONDS - start))
  else
    printf 'fuzz: %-22s FAILED after %s executions (status %d); log %s\n' "$t" "${execs:-?}" "$status" "$log"
    grep -m 3 -E 'ERROR|runtime error|property violated|deadly signal' "$log" | sed 's/^/      /' || true
  fi
  return "$status"
}

failed=0
case "$mode" in
  short)
    seconds="${2:-5}"
    for t in "${targets[@]}"; do run_target "$t" -max_total_time="$seconds" || failed=$((failed + 1)); done
    ;;
  long)
    runs="${2:-10000000}"
    # A few targets side by side; the machine is shared.
    parallel="${VEDOVOZI_FUZZ_PARALLEL:-3}"
    pids=()
    limit=()
    [ -n "${VEDOVOZI_FUZZ_MAX_SECONDS:-}" ] && limit=(-max_total_time="$VEDOVOZI_FUZZ_MAX_SECONDS")
    for t in "${targets[@]}"; do
      run_target "$t" -runs="$runs" "${limit[@]}" &
      pids+=($!)
      while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 5; done
    done
    for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
    ;;
  *) echo "usage: $0 [short [seconds] | long [runs] | build]" >&2; exit 2 ;;
esac

if [ "$failed" -ne 0 ]; then
  echo "fuzz: $failed of ${#targets[@]} targets FAILED (inputs in $build/artifacts/)"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran without a crash"
