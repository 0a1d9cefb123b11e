#!/usr/bin/env bash
# Soak: 1,000 connect/disconnect cycles of the VPN engine against the fake core (about 20-30
# minutes), with open files, threads, child processes and resident memory compared with the state
# after the first cycles, and the user's proxy values checked at the end. Not part of scripts/test.sh
# (CTest runs the same test with 80 cycles).
#   scripts/soak.sh [cycles]
# Uses the build of scripts/test.sh (build/, or VEDOVOZI_BUILD_DIR); builds the test if needed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VEDOVOZI_BUILD_DIR:-$root/build}"
cycles="${1:-1000}"
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  echo "soak: no build in $build; run scripts/test.sh first" >&2
  exit 2
fi
cmake --build "$build" --parallel "${VEDOVOZI_JOBS:-6}" --target vpn_soak_test
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
VEDOVOZI_SOAK_CYCLES="$cycles" \
  VEDOVOZI_SOURCE_DIR="$root" VEDOVOZI_BINARY_DIR="$build" VEDOVOZI_FIXTURES_DIR="$root/tests/support/fixtures" \
  "$build/bin/vpn_soak_test"
