#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

build="${VEDOVOZI_BUILD_DIR:-$root/build}"
# The release build of the end-to-end release test (below) compiles the client a second time, in
# a folder beside this one: with paths taken relative to the tree and the build folder left out of
# the hash, ccache serves it the objects of this build (all but the few that read the version).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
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

# Packaging and release: the release tools on archives made for the purpose, the Debian package
# (lintian, unpacked into a temporary root and started under Xvfb), the Windows installer's script
# through makensis and under Wine, run.sh's lifecycle, and a release from end to end (release.sh
# builds it in <build>-release and publishes it; the packaged client updates itself to it).
pack_rc=0
python3 tests/packaging/release_tools_test.py "$build" || pack_rc=1
python3 tests/packaging/package_test.py "$build" || pack_rc=1
bash scripts/nsis-check.sh "$build" || pack_rc=1
python3 tests/packaging/run_script_test.py "$build" || pack_rc=1
VEDOVOZI_JOBS="$jobs" python3 tests/packaging/release_e2e_test.py "$build" \
  "${VEDOVOZI_RELEASE_BUILD_DIR:-$build-release}" || pack_rc=1

# A short run of every fuzz target (a few seconds each, built with clang into build-fuzz/); any crash
# fails the run. The long run is scripts/fuzz.sh long.
cd "$root"
bash scripts/fuzz.sh short "${VEDOVOZI_FUZZ_SECONDS:-5}"

if [ "$windows_rc" -ne 0 ] || [ "$wine_rc" -ne 0 ] || [ "$pack_rc" -ne 0 ]; then
  [ "$windows_rc" -eq 0 ] || echo "test: the Windows compile check failed (see its lines above)"
  [ "$wine_rc" -eq 0 ] || echo "test: the Wine tests failed (see their lines above)"
  [ "$pack_rc" -eq 0 ] || echo "test: a packaging or release check failed (see its lines above)"
  exit 1
fi
