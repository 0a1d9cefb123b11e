#!/usr/bin/env bash
# Builds the whole project and its tests with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ and runs every test there. Any sanitizer report fails its test.
# Long run (a full build of its own): not part of scripts/test.sh.
#   scripts/sanitize.sh              build and run all tests
#   scripts/sanitize.sh -R vpn       extra arguments go to ctest
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

build="${VEDOVOZI_SANITIZE_BUILD_DIR:-$root/build-sanitize}"
jobs="${VEDOVOZI_JOBS:-$(nproc 2>/dev/null || echo 2)}"
configure() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEDOVOZI_SANITIZE=ON \
    -DVEDOVOZI_BUILD_BENCH=OFF "$@"
}

# Same server key arrangement as scripts/test.sh: a key pair made for this build tree.
key="${VEDOVOZI_SERVER_PUBKEY_B64:-}"
if [ -z "$key" ]; then
  configure >/dev/null
  cmake --build "$build" --parallel "$jobs" --target vedovozi-backend
  keydir="$build/dev-backend"
  if ! key="$("$build/bin/vedovozi-backend" public-key --data "$keydir" 2>/dev/null)"; then
    key="$("$build/bin/vedovozi-backend" keygen --data "$keydir" | tail -n 1)"
  fi
fi
configure -DVEDOVOZI_SERVER_PUBKEY_B64="$key"
cmake --build "$build" --parallel "$jobs"

# Leaks count as faults too. Qt and the system libraries keep a few allocations for the life of the
# process on purpose; those are listed in tests/support/lsan.supp.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/support/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# Qt Quick draws in software here: with OpenGL, libglvnd unloads Mesa's GLX driver at exit and its
# allocations, whose code is gone, are reported as leaks with no stack to tell them apart. The GL
# path is exercised by the normal run.
export QT_QUICK_BACKEND="${QT_QUICK_BACKEND:-software}"
cd "$build"
ctest --output-on-failure --parallel "${VEDOVOZI_CTEST_JOBS:-4}" --timeout 1200 "$@"
