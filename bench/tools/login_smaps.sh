#!/usr/bin/env bash
# Starts the program at its login screen in a private home (offscreen unless DISPLAY is given),
# waits, prints where its resident pages are (smaps.py) and ends it.
#   bench/tools/login_smaps.sh PROGRAM [SECONDS]
set -euo pipefail
program="$1"; wait_s="${2:-3}"
here="$(cd "$(dirname "$0")" && pwd)"
home="$(mktemp -d "${TMPDIR:-/tmp}/vedovozi-smaps.XXXXXX")"
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache"
platform="${QT_QPA_PLATFORM:-offscreen}"
HOME="$home" TMPDIR="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM="$platform" \
  "$program" >"$home/out.txt" 2>&1 &
pid=$!
sleep "$wait_s"
grep -E "VmRSS|RssAnon|RssFile|Threads" "/proc/$pid/status"
python3 "$here/smaps.py" "$pid" --top "${TOP:-40}"
kill "$pid"; wait "$pid" 2>/dev/null || true
rm -rf "$home"
