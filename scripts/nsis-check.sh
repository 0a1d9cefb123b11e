#!/usr/bin/env bash
# The Windows installer's script compiled by makensis on Linux. No Windows build of Qt exists
# here, so the installer is made from a staged folder instead of the Windows build: the install
# rules' file list (from the Linux install of BUILD_DIR, whose install folder is laid out like the
# Windows one), programs named .exe, every file made empty. CPack then writes the real script from
# cmake/packaging/NSIS.template.in with the Windows settings (cmake/packaging/nsis.cmake) and
# makensis compiles it. The real installer is built on Windows (ARCHITECTURE.md, release checklist).
#
# Usage: scripts/nsis-check.sh BUILD_DIR
# Ends with "nsis check: N passed, M failed"; exits 1 on failure.
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
passed=0 failed=0
ok() { echo "nsis check: ok: $*"; passed=$((passed + 1)); }
bad() { echo "nsis check: FAILED: $*"; failed=$((failed + 1)); }
finish() {
  echo "nsis check: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
command -v makensis >/dev/null || { bad "makensis not found (scripts/setup.sh installs nsis)"; finish; exit 1; }
[ -f "$build/CPackNSISCheckConfig.cmake" ] || { bad "$build is not a configured Linux build"; finish; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/linux" >/dev/null
from="$work/linux/lib/vedovozi"
stage="$work/windows"
count=0
while IFS= read -r -d '' f; do
  rel="${f#"$from"/}"
  case "$rel" in revididi_voduzi | xray) rel="$rel.exe" ;; esac
  mkdir -p "$stage/$(dirname "$rel")"
  : >"$stage/$rel"
  count=$((count + 1))
done < <(find "$from" -type f -print0)
[ -f "$stage/revididi_voduzi.exe" ] && [ -f "$stage/data/app.so" ] && [ -d "$stage/data/lumen_assets" ] &&
  ok "staged $count files of the install rules" || bad "the install rules lack the program, data/app.so or the assets"

if VEDOVOZI_NSIS_STAGE="$stage" VEDOVOZI_NSIS_OUT="$work/out" \
  cpack --config "$build/CPackNSISCheckConfig.cmake" >"$work/cpack.log" 2>&1; then
  ok "makensis compiled the installer script"
else
  cat "$work/cpack.log"
  find "$work/out" -name 'NSISOutput.log' -exec tail -n 30 {} \; 2>/dev/null || true
  bad "makensis did not compile the installer script"
fi
script="$(find "$work/out" -name project.nsi | head -n 1)"
installer="$(find "$work/out" -maxdepth 1 -name 'VedovOZI-*-setup.exe' | head -n 1)"
[ -n "$installer" ] && ok "installer $(basename "$installer")" || bad "no installer was written"
# The uninstaller removes every file the installer put there (CPack lists them from the stage).
if [ -n "$script" ]; then
  deletes="$(grep -c '^ *Delete "\$INSTDIR\\' "$script" || true)"
  [ "$deletes" -eq "$count" ] && ok "the uninstaller deletes all $count files" ||
    bad "the uninstaller deletes $deletes of $count files"
fi
finish
