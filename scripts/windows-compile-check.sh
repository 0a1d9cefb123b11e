#!/usr/bin/env bash
# Compiles, for Windows, every translation unit the Windows preset builds (all of app/, runner/ and
# wire/, with or without Windows branches of their own: third-party headers such as gRPC's bring
# windows.h into units that never name it) and the units of tests/ that have Windows branches
# (itself or through a header of ours it includes), with MinGW-w64 in syntax-only mode against the
# Debian Qt headers (Qt's win32-g++ mkspec in place of linux-g++), warnings as errors, and the
# C runtime's MSVC deprecations (getenv, strcpy, ...) on, as MSVC's /W4 /WX has them.
# It takes each unit's command line from the Linux build in BUILD_DIR, which must be built (the
# header lists come from its dependency records).
#
# Also: the Windows-only sources (app/platform/win32/), and the generated resources.rc compiled
# with windres.
#
# Usage: scripts/windows-compile-check.sh BUILD_DIR
# Prints one line per failing unit with the compiler's errors, then the summary line
# "windows compile check: N units, M failed"; exits 1 when one fails or nothing was checked.
# VEDOVOZI_CHECK_VERBOSE=1 lists the units.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
cxx="${VEDOVOZI_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
jobs="${VEDOVOZI_CHECK_JOBS:-$(nproc 2>/dev/null || echo 2)}"

if ! command -v "$cxx" >/dev/null; then
  echo "windows compile check: $cxx not found (scripts/setup.sh installs it)"
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Third-party headers the units use that Debian installs in /usr/include. MinGW must not search
# /usr/include itself: it would find glibc's headers and hide a POSIX include without a guard.
shadow="$work/include"
mkdir -p "$shadow/openssl"
for entry in nlohmann grpc grpc++ grpcpp google absl gtest gmock benchmark brotli httplib.h sqlite3.h zip.h zipconf.h \
  zlib.h zconf.h; do
  [ -e "/usr/include/$entry" ] && ln -s "/usr/include/$entry" "$shadow/$entry"
done
for f in /usr/include/openssl/* /usr/include/x86_64-linux-gnu/openssl/*; do
  [ -e "$f" ] && ln -sf "$f" "$shadow/openssl/"
done

# Units with Windows branches: the source or one of our own headers it includes names _WIN32,
# WIN32 or Q_OS_WIN. Our files are the ones ninja records relative to the build folder (../) or
# below the source root, outside the build folder.
(cd "$build" && ninja -t deps) | awk -v root="$root/" -v build="$build/" '
  /^[^ ].*: #deps/ { obj = $1; sub(/:$/, "", obj); next }
  /^    / {
    f = $1
    if (f ~ /^\.\.\//) { f = root substr(f, 4) }
    else if (index(f, root) != 1 || index(f, build) == 1) next
    print obj "\t" f
  }' >"$work/deps.tsv"

windows_files="$work/windows-files.txt"
cut -f2 "$work/deps.tsv" | sort -u | while read -r f; do
  [ -f "$f" ] && grep -lqE '\b(_WIN32|WIN32|Q_OS_WIN)\b' "$f" && echo "$f"
done >"$windows_files" || true

# The Linux command line of each object, turned below into a syntax-only MinGW one.
(cd "$build" && ninja -t commands) | grep -E ' -c [^ ]+\.cpp$' >"$work/commands.txt"

# Every object of the preset's folders (generated units such as moc's included), and those of
# tests/ with Windows branches.
{
  awk -F'\t' 'NR == FNR { win[$1] = 1; next } ($2 in win) { print $1 }' "$windows_files" "$work/deps.tsv"
  sed -nE 's#.* -o ((app|runner|wire)/[^ ]+\.o) -c .*#\1#p' "$work/commands.txt"
} | sort -u >"$work/objects.txt"
n=0
: >"$work/jobs.txt"
while read -r obj; do
  line="$(grep -F -- " -o $obj -c " "$work/commands.txt" | head -n 1)" || true
  [ -n "$line" ] || continue
  src="${line##* -c }"
  case "$src" in
    "$build"/*) ;;  # generated for a target of the preset's folders (moc, resources, QML types)
    "$root"/app/* | "$root"/runner/* | "$root"/wire/* | "$root"/tests/*) ;;
    *) continue ;;
  esac
  n=$((n + 1))
  # Drop the launcher and the Linux compiler, position-independent code, the dependency file and
  # the object; keep every definition and include folder.
  args="$(printf '%s\n' "$line" | sed -E \
    -e 's#^([^ ]*ccache )?[^ ]+ ##' \
    -e 's# -fPIC##g' \
    -e 's# -MD -MT [^ ]+ -MF [^ ]+##' \
    -e 's# -o [^ ]+ -c # #' \
    -e 's#/mkspecs/linux-g\+\+#/mkspecs/win32-g++#g')"
  printf '%s\t%s\n' "${src#"$root"/}" "$args" >>"$work/jobs.txt"
done <"$work/objects.txt"

# Windows-only sources, which the Linux build does not compile.
for f in "$root"/app/platform/win32/*.cpp; do
  [ -e "$f" ] || continue
  n=$((n + 1))
  printf '%s\t%s\n' "${f#"$root"/}" "-std=c++20 -Wall -Wextra -Werror -I\"$root\" \"$f\"" >>"$work/jobs.txt"
done

if [ "$n" -eq 0 ]; then
  echo "windows compile check: no units found in $build (is it built?)"
  exit 1
fi

check_one() {
  local rel="$1" args="$2" log
  log="$(mktemp)"
  # UNICODE as Qt's Windows targets have it; Windows 10 as the oldest system.
  if ! (cd "$build" && eval "\"$cxx\" -fsyntax-only -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 \
      -D__MINGW_MSVC_COMPAT_WARNINGS \
      $args -idirafter \"$shadow\"") >"$log" 2>&1; then
    echo "FAILED $rel"
    grep -E 'error|warning' "$log" | head -n 20 | sed 's/^/    /'
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
export -f check_one
export cxx build shadow

failed=0
while IFS=$'\t' read -r rel args; do
  printf '%s\0%s\0' "$rel" "$args"
done <"$work/jobs.txt" | xargs -0 -n 2 -P "$jobs" bash -c 'check_one "$0" "$1"' >"$work/results.txt" || true
# The program's resources (icon, version information, manifest) as the Windows build compiles them.
rc="$build/generated/resources.rc"
windres="${VEDOVOZI_WINDRES:-x86_64-w64-mingw32-windres}"
n=$((n + 1))
if [ ! -f "$rc" ]; then
  echo "FAILED generated/resources.rc: not generated in $build" >>"$work/results.txt"
elif ! "$windres" -O coff "$rc" -o "$work/resources.o" >"$work/windres.log" 2>&1; then
  echo "FAILED generated/resources.rc" >>"$work/results.txt"
  head -n 20 "$work/windres.log" | sed 's/^/    /' >>"$work/results.txt"
fi
failed="$(grep -c '^FAILED ' "$work/results.txt" || true)"
[ -n "${VEDOVOZI_CHECK_VERBOSE:-}" ] && cut -f1 "$work/jobs.txt" | sed "s/^/checked /"
cat "$work/results.txt"
echo "windows compile check: $n units, $failed failed"
[ "$failed" -eq 0 ]
