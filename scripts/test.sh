#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

build="${VEDOVOZI_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 2)"
configure() { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"; }

# The client has no built-in server key. Unless one is given, the test build gets the public key of
# a backend key pair made for this build tree, so the real host program starts to its first screen.
# Likewise the update signing key: the end-to-end update test signs with the private half kept in
# <build>/dev-backend/update_ed25519.key.
key="${VEDOVOZI_SERVER_PUBKEY_B64:-}"
update_key="${VEDOVOZI_UPDATE_PUBKEY_B64:-}"
if [ -z "$key" ] || [ -z "$update_key" ]; then
  configure >/dev/null
  cmake --build "$build" --parallel "$jobs" --target vedovozi-backend
  keydir="$build/dev-backend"
  backend="$build/bin/vedovozi-backend"
  if [ -z "$key" ] && ! key="$("$backend" public-key --data "$keydir" 2>/dev/null)"; then
    key="$("$backend" keygen --data "$keydir" | tail -n 1)"
  fi
  if [ -z "$update_key" ] && ! update_key="$("$backend" admin --data "$keydir" update-public-key 2>/dev/null)"; then
    update_key="$("$backend" admin --data "$keydir" update-keygen | tail -n 1)"
  fi
fi
configure -DVEDOVOZI_SERVER_PUBKEY_B64="$key" -DVEDOVOZI_UPDATE_PUBKEY_B64="$update_key"
cmake --build "$build" --parallel "$jobs"

# Every unit the Windows preset builds compiled for Windows (MinGW-w64, syntax only, against the Qt
# headers, the C runtime's MSVC deprecations as errors) and the version resource compiled with
# windres. A failure of this or of the Wine tests below fails the run, after the other tests have run.
windows_rc=0
bash scripts/windows-compile-check.sh "$build" || windows_rc=1
# The Win32 layer built with MinGW-w64, its folder's imports checked against the loader's search
# rules (scripts/windows-deploy-check.sh), and its tests run under Wine (a temporary prefix, a
# private Xvfb for the window tests).
wine_rc=0
bash scripts/windows-wine-tests.sh "$build" || wine_rc=1

# Tests run isolated (temporary HOME and XDG folders, fake reg/gsettings on PATH); the UI tests
# use the offscreen platform when there is no display.
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# wine is installed by setup.sh: the reg-under-Wine test must run, not skip.
export VEDOVOZI_REQUIRE_WINE=1
(cd "$build" && ctest --output-on-failure --parallel "$jobs" --timeout 600)

# A short run of every fuzz target (a few seconds each, built with clang into build-fuzz/); any crash
# fails the run. The long run is scripts/fuzz.sh long.
cd "$root"
bash scripts/fuzz.sh short "${VEDOVOZI_FUZZ_SECONDS:-5}"

if [ "$windows_rc" -ne 0 ] || [ "$wine_rc" -ne 0 ]; then
  [ "$windows_rc" -eq 0 ] || echo "test: the Windows compile check failed (see its lines above)"
  [ "$wine_rc" -eq 0 ] || echo "test: the Wine tests failed (see their lines above)"
  exit 1
fi
