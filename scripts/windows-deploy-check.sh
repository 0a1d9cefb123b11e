#!/usr/bin/env bash
# Checks a Windows program folder on Linux: every DLL that its programs and libraries import (from
# `objdump -p`) is found by the search the loader will make, the way the host loads them:
#   a program (*.exe) in the folder's top: its own folder, then the system folder;
#   a library in data/ (data/app.so and what lies beside it), loaded by the host with
#   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS: its own folder, the
#   program's folder, then the system folder;
#   a library in the top folder: the program's folder, then the system folder.
# The system folder is stood in for by the DLLs Wine provides. Libraries listed in
# VEDOVOZI_DEPLOY_EXPECT_MISSING (file names, space-separated) must have an import that is not found.
#
# Usage: scripts/windows-deploy-check.sh FOLDER
# Prints each import that is not found, then "deployment check: N files, M imports, K not found".
set -euo pipefail
folder="$(cd "${1:?usage: $0 FOLDER}" && pwd)"
objdump="${VEDOVOZI_MINGW_OBJDUMP:-x86_64-w64-mingw32-objdump}"
system="${VEDOVOZI_SYSTEM_DLLS:-/usr/lib/x86_64-linux-gnu/wine/x86_64-windows}"
command -v "$objdump" >/dev/null || { echo "deployment check: $objdump not found"; exit 1; }
[ -d "$system" ] || { echo "deployment check: no system DLLs in $system"; exit 1; }

lower() { tr '[:upper:]' '[:lower:]'; }
found_in() {  # found_in NAME DIR...: the DLL is one of the files of a folder (names compare without case)
  local name="$1" dir
  shift
  for dir in "$@"; do
    [ -d "$dir" ] || continue
    if (cd "$dir" && ls -1) | lower | grep -qxF "$(printf '%s' "$name" | lower)"; then return 0; fi
  done
  return 1
}

files=0 imports=0 missing=0 failed=0
expect_missing=" ${VEDOVOZI_DEPLOY_EXPECT_MISSING:-} "
while IFS= read -r -d '' file; do
  rel="${file#"$folder"/}"
  case "$rel" in
    *.exe) dirs=("$folder" "$system") ;;
    data/*) dirs=("$(dirname "$file")" "$folder" "$system") ;;
    *) dirs=("$folder" "$system") ;;
  esac
  files=$((files + 1))
  own_missing=0
  while read -r dll; do
    imports=$((imports + 1))
    if ! found_in "$dll" "${dirs[@]}"; then
      own_missing=$((own_missing + 1))
      missing=$((missing + 1))
      case "$expect_missing" in *" ${rel##*/} "*) ;; *) echo "NOT FOUND $rel imports $dll" ;; esac
    fi
  done < <("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
  case "$expect_missing" in
    *" ${rel##*/} "*) [ "$own_missing" -gt 0 ] || { echo "FOUND $rel: its import should be on no search path"; failed=1; } ;;
    *) [ "$own_missing" -eq 0 ] || failed=1 ;;
  esac
done < <(find "$folder" -maxdepth 2 \( -path "$folder/data/*" -o -path "$folder/*" \) -type f \
  \( -iname '*.exe' -o -iname '*.dll' -o -path "$folder/data/app.so" \) -print0 | sort -z)

echo "deployment check: $files files, $imports imports, $missing not found"
[ "$files" -gt 0 ] && [ "$failed" -eq 0 ]
