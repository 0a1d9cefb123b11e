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

# Tests run isolated (temporary HOME and XDG folders, fake reg/gsettings on PATH); the UI tests
# use the offscreen platform when there is no display.
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
cd "$build"
ctest --output-on-failure --parallel "$jobs" --timeout 600

# A short run of every fuzz target (a few seconds each, built with clang into build-fuzz/); any crash
# fails the run. The long run is scripts/fuzz.sh long.
cd "$root"
bash scripts/fuzz.sh short "${VEDOVOZI_FUZZ_SECONDS:-5}"
