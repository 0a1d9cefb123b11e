#!/usr/bin/env bash
# Builds the Win32 layer and its tests for Windows with MinGW-w64 (tests/win32, GoogleTest from
# Debian's sources) and runs them under Wine in a temporary prefix: a virtual display of its own
# for the window tests, nothing of this machine's own Wine setup touched. The test program carries the resources the main build in
# BUILD_DIR generated (generated/resources.rc), and checks its version against that build's settings.
#
# Usage: scripts/windows-wine-tests.sh BUILD_DIR
# Ends with the summary line "wine tests: N passed, M failed" (or why none ran); exits 1 on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
out="$build/win32"
jobs="${VEDOVOZI_CHECK_JOBS:-$(nproc 2>/dev/null || echo 2)}"

fail() {
  echo "wine tests: $*"
  exit 1
}
command -v wine >/dev/null || fail "wine not found (scripts/setup.sh installs it)"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version="$(cache_value VEDOVOZI_VERSION)"
build_number="$(cache_value VEDOVOZI_BUILD_NUMBER)"
[ -n "$version" ] && [ -f "$build/generated/resources.rc" ] || fail "$build is not a configured build"

cmake -S "$root/tests/win32" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DVEDOVOZI_RESOURCES_RC="$build/generated/resources.rc" \
  -DVEDOVOZI_EXPECT_VERSION="$version" -DVEDOVOZI_EXPECT_BUILD="$build_number" >"$out.configure.log" 2>&1 ||
  { cat "$out.configure.log"; fail "cannot configure tests/win32"; }
cmake --build "$out" --parallel "$jobs" || fail "the MinGW build failed"

# The MinGW-built folder (the test program, its libraries in data/ and beside it) against the
# loader's search rules, from the import tables: the Win32 layer needs no DLL beyond the system's,
# and data/'s imports are found in data/ or beside the program.
VEDOVOZI_DEPLOY_EXPECT_MISSING=deploy_broken.dll bash "$root/scripts/windows-deploy-check.sh" "$out" ||
  fail "the deployment check failed"

# A prefix of our own. The .NET and HTML engines are not
# installed (they would be downloaded and are not needed), nor desktop menu entries written.
prefix="$(mktemp -d)"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" DISPLAY=
unset WAYLAND_DISPLAY || true
xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
# The window tests need a display: a virtual one of our own (Xvfb, installed by setup.sh), there
# before the prefix is made, as Wine picks its display driver then. VEDOVOZI_WINDOW_TESTS=1 makes a
# window that cannot be made a failure rather than a skip.
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$prefix.display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$prefix.display" ] && break
    sleep 0.1
  done
  [ -s "$prefix.display" ] || fail "Xvfb did not start"
  DISPLAY=":$(head -n 1 "$prefix.display")"
  rm -f "$prefix.display"
  export DISPLAY VEDOVOZI_WINDOW_TESTS=1
else
  echo "wine: Xvfb not found, the window tests are skipped"
fi
start=$(date +%s)
wineboot -i >/dev/null 2>&1 || fail "wineboot could not create a prefix"
echo "wine: prefix ready in $(($(date +%s) - start)) s"

log="$out/winapi_test.log"
set +e
GTEST_COLOR=no wine "$out/winapi_test.exe" 2>&1 | tr -d '\r' | tee "$log"
rc=${PIPESTATUS[0]}
set -e
passed="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -n 1)"
failed="$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$log" | tail -n 1)"
echo "wine tests: ${passed:-0} passed, ${failed:-0} failed (exit code $rc)"
[ "$rc" -eq 0 ] && [ -n "$passed" ] && [ "${failed:-0}" -eq 0 ]
