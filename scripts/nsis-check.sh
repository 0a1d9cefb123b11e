#!/usr/bin/env bash
# The Windows installer's script compiled by makensis on Linux. No Windows build of Qt exists
# here, so the installer is made from a staged folder instead of the Windows build: the install
# rules' file list (from the Linux install of BUILD_DIR, whose install folder is laid out like the
# Windows one), programs named .exe, every file made empty. CPack then writes the real script from
# cmake/packaging/NSIS.template.in with the Windows settings (cmake/packaging/nsis.cmake) and
# makensis compiles it. Then, under Wine in a temporary prefix, the installer runs silently
# without elevation and the uninstaller takes everything away again, the "start with the system"
# value included. The real installer is built on Windows (ARCHITECTURE.md, release checklist).
#
# Usage: scripts/nsis-check.sh BUILD_DIR
# Ends with "nsis check: N passed, M failed"; exits 1 on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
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
trap '[ -n "${VEDOVOZI_KEEP_NSIS:-}" ] || rm -rf "$work"' EXIT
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

# The Windows branch of the install rules, configured with MinGW-w64 around stand-in targets,
# installs exactly the staged list (the Windows DLL deployment, which needs the Windows Qt, aside).
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  rules="$root/tests/packaging/windows-install-rules"
  if cmake -S "$rules" -B "$work/rules" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    >"$work/rules.log" 2>&1 && cmake --build "$work/rules" >>"$work/rules.log" 2>&1 &&
    cmake --install "$work/rules" --prefix "$work/windows-rules" >>"$work/rules.log" 2>&1; then
    listing() { (cd "$1" && find . -type f | sort); }
    if diff <(listing "$stage") <(listing "$work/windows-rules") >"$work/rules.diff"; then
      ok "the Windows install rules install the staged list"
    else
      bad "the Windows install rules differ from the staged list: $(head -n 5 "$work/rules.diff" | tr '\n' ' ')"
    fi
  else
    cat "$work/rules.log"
    bad "the Windows install rules do not configure, build or install with MinGW-w64"
  fi
else
  bad "MinGW-w64 is not installed (scripts/setup.sh installs it)"
fi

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
# RequestExecutionLevel user: the manifest asks for no elevation (Wine below would not refuse it).
[ -n "$installer" ] && grep -aq 'requestedExecutionLevel level="asInvoker"' "$installer" &&
  ok "the installer's manifest asks for no elevation (asInvoker)" || bad "the installer asks for elevation"
# The uninstaller removes every file the installer put there (CPack lists them from the stage).
if [ -n "$script" ]; then
  kept=()
  while IFS= read -r -d '' f; do
    rel="${f#"$stage"/}"
    grep -qxF "  Delete \"\$INSTDIR\\${rel//\//\\}\"" "$script" || kept+=("$rel")
  done < <(find "$stage" -type f -print0)
  [ "${#kept[@]}" -eq 0 ] && ok "the uninstaller deletes all $count files" ||
    bad "the uninstaller leaves ${#kept[@]} files: ${kept[*]:0:5}"
fi

# Installed and uninstalled under Wine (no display; nothing of this machine's own Wine touched).
if [ -n "$installer" ] && command -v wine >/dev/null; then
  export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" DISPLAY=
  unset WAYLAND_DISPLAY || true
  wreg() { wine reg "$@" 2>/dev/null | tr -d '\r'; }
  wine "$installer" /S >/dev/null 2>&1 || true
  user_dir="$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)"
  app_dir="$user_dir/AppData/Local/Programs/VedovOZI"
  installed="$(find "$app_dir" -type f ! -name Uninstall.exe 2>/dev/null | wc -l)"
  [ "$installed" -eq "$count" ] && [ -f "$app_dir/revididi_voduzi.exe" ] && [ -f "$app_dir/Uninstall.exe" ] &&
    ok "installed per user without elevation into %LOCALAPPDATA%\\Programs\\VedovOZI ($installed files)" ||
    bad "the installer put $installed of $count files into $app_dir"
  [ -f "$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/VedovOZI.lnk" ] &&
    ok "the Start menu entry" || bad "no Start menu entry"
  uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VedovOZI'
  run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
  wreg query "$uninst_key" | grep -q 'UninstallString.*Uninstall.exe' &&
    ok "the uninstaller is registered under HKCU" || bad "no uninstaller under $uninst_key"
  # What the client adds while in use: its Run value, an interrupted update's leftovers.
  wreg add "$run_key" /v VedovOZI /d 'C:\x\revididi_voduzi.exe' /f >/dev/null
  wreg add "$run_key" /v SomethingElse /d 'C:\y.exe' /f >/dev/null
  mkdir -p "$app_dir/_update_staging/data" && : >"$app_dir/_update_staging/data/app.so" && : >"$app_dir/_dedav_update.ps1"
  # _?= runs the uninstaller in place and waits for it (it cannot delete its own file then).
  wine "$app_dir/Uninstall.exe" /S "_?=C:\\users\\$(basename "$user_dir")\\AppData\\Local\\Programs\\VedovOZI" >/dev/null 2>&1 || true
  left="$(find "$app_dir" -mindepth 1 ! -name Uninstall.exe 2>/dev/null | wc -l)"
  [ "$left" -eq 0 ] && ok "the uninstaller removes the files and an update's leftovers" ||
    bad "the uninstaller left $left entries in $app_dir"
  runs="$(wreg query "$run_key")"
  ! grep -q 'VedovOZI' <<<"$runs" && grep -q SomethingElse <<<"$runs" &&
    ok "the uninstaller removes the Run value of the program and only that" || bad "Run key after uninstall: $runs"
  ! wreg query "$uninst_key" | grep -q DisplayName && [ ! -e "$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/VedovOZI.lnk" ] &&
    ok "the uninstaller removes its registration and the Start menu entry" || bad "the registration or the entry stayed"
  wineserver -k >/dev/null 2>&1 || true
elif [ -n "${VEDOVOZI_REQUIRE_WINE:-}" ]; then
  bad "wine is not installed (scripts/setup.sh installs it)"
fi
finish
