#!/usr/bin/env bash
# A release: the client built with its version and build number, the Debian package, and the
# signed update archive, all in dist/VERSION/ (or --out DIR).
#
#   scripts/release.sh VERSION [--build N] [--key-data DIR] [--publish DATA] [--mandatory]
#                      [--notes TEXT] [--out DIR] [-- CMAKE_ARGS...]
#
# The update archive is the install folder (what the package puts in /usr/lib/vedovozi: the program
# at the top, data/, the core) zipped, listed and checked (scripts/update-archive.py), then signed
# with the publisher's Ed25519 key DIR/update_ed25519.key, the key of a backend data folder that
# `vedovozi-backend admin update-keygen` made. The detached signature is ARCHIVE.sig. The key file is
# only read by the signing programs: never printed, copied or passed on a command line.
#
# --key-data DIR   the folder of update_ed25519.key (default: the --publish folder)
# --publish DATA   also offer the release to older clients: `admin --data DATA publish-update`
# --build N        the build number (default: the number of commits on HEAD)
# -- CMAKE_ARGS    build settings for the client, e.g. -DVEDOVOZI_PROD_API_BASE=https://api.example.com
#
# The update public key compiled into the client is the key's own public half (a different
# -DVEDOVOZI_UPDATE_PUBKEY_B64 is refused: the next update could not be installed); the server key
# is -DVEDOVOZI_SERVER_PUBKEY_B64, or else the public key of the --publish backend.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

die() { echo "release: $*" >&2; exit 1; }
usage() { sed -n '5,6p' "$0" | sed 's/^# */usage: /' >&2; exit 2; }

[ $# -ge 1 ] || usage
version="$1"
shift
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "VERSION must be major.minor.patch (got \"$version\")"
build_number="" key_data="" publish="" mandatory=0 notes="" out=""
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build_number="${2:?--build needs a number}"; shift 2 ;;
    --key-data) key_data="${2:?--key-data needs a folder}"; shift 2 ;;
    --publish) publish="${2:?--publish needs a backend data folder}"; shift 2 ;;
    --mandatory) mandatory=1; shift ;;
    --notes) notes="${2?--notes needs a text}"; shift 2 ;;
    --out) out="${2:?--out needs a folder}"; shift 2 ;;
    --) shift; cmake_args=("$@"); break ;;
    *) usage ;;
  esac
done
[ -n "$build_number" ] || build_number="$(git -C "$root" rev-list --count HEAD 2>/dev/null || echo 1)"
[[ "$build_number" =~ ^[0-9]+$ ]] || die "--build must be a whole number (got \"$build_number\")"
[ -n "$key_data" ] || key_data="$publish"
[ -n "$key_data" ] || die "no signing key: give --key-data DIR (the folder of update_ed25519.key) or --publish DATA"
[ -f "$key_data/update_ed25519.key" ] || die "no update_ed25519.key in $key_data (vedovozi-backend admin --data DIR update-keygen)"
key_data="$(cd "$key_data" && pwd)"
[ -z "$publish" ] || publish="$(cd "$publish" && pwd)"

build="${VEDOVOZI_RELEASE_BUILD_DIR:-$root/build-release}"
out="${out:-$root/dist/$version}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
# Compiler cache keyed on paths relative to the tree and not on the build folder, so a release
# build reuses the objects of the everyday build (build/) wherever the sources and settings are the
# same (scripts/test.sh builds with the same two settings).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
jobs="${VEDOVOZI_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# The release compiles with the flags of the everyday build (optimised, with debug information):
# the package and the archive are stripped, and the unstripped programs stay in the build folder
# for reading crash reports.
configure() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEDOVOZI_BUILD_TESTS=OFF -DVEDOVOZI_BUILD_BENCH=OFF -DVEDOVOZI_BUILD_BACKEND=ON \
    -DVEDOVOZI_VERSION="$version" -DVEDOVOZI_BUILD_NUMBER="$build_number" "$@" >/dev/null
}

# 1. The publisher's tools, then the keys the client is built with.
configure "${cmake_args[@]}"
cmake --build "$build" --parallel "$jobs" --target vedovozi-backend vedovozi-update-sign
backend="$build/bin/vedovozi-backend"
signer="$build/bin/vedovozi-update-sign"
update_pub="$("$backend" admin --data "$key_data" update-public-key)" || die "cannot read the update key in $key_data"
given() {
  local a v=""
  for a in "${cmake_args[@]}"; do
    case "$a" in -D"$1"=*|-D"$1":*=*) v="${a#*=}" ;; esac
  done
  printf '%s' "$v"
}
given_update="$(given VEDOVOZI_UPDATE_PUBKEY_B64)"
if [ -n "$given_update" ] && [ "$given_update" != "$update_pub" ]; then
  die "VEDOVOZI_UPDATE_PUBKEY_B64 is not the public half of $key_data/update_ed25519.key"
fi
server_pub="$(given VEDOVOZI_SERVER_PUBKEY_B64)"
if [ -z "$server_pub" ] && [ -n "$publish" ]; then
  server_pub="$("$backend" public-key --data "$publish")" || die "cannot read the server key of $publish"
fi
[ -n "$server_pub" ] || die "no server key: pass -- -DVEDOVOZI_SERVER_PUBKEY_B64=... (or --publish DATA)"

# 2. The client.
configure "${cmake_args[@]}" -DVEDOVOZI_UPDATE_PUBKEY_B64="$update_pub" -DVEDOVOZI_SERVER_PUBKEY_B64="$server_pub"
echo "release: building $version (build $build_number) in $build"
cmake --build "$build" --parallel "$jobs"

# 3. The Debian package.
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/packages/*.deb)"
cp "$deb" "$out/"
deb="$out/$(basename "$deb")"

# 4. The update archive: the install folder as the package lays it out, stripped.
stage="$build/release-stage"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage/usr" --strip >/dev/null
install_dir="$stage/usr/lib/vedovozi"
arch="$(dpkg --print-architecture 2>/dev/null || uname -m)"
archive="$out/vedovozi-$version-linux-$arch.zip"
rm -f "$archive" "$archive.sig"
python3 scripts/update-archive.py make "$install_dir" "$archive" >/dev/null
echo "release: the update archive's contents:"
python3 scripts/update-archive.py check "$archive" --program revididi_voduzi --expect "$install_dir" ||
  die "the update archive $archive failed its check; nothing was signed"

# 5. Signed, and the signature checked with the key the client holds.
"$signer" sign --data "$key_data" --file "$archive"
"$signer" verify --public-key "$update_pub" --file "$archive" || die "the new signature does not verify"

# 6. Published: the backend signs the same bytes with the same key (Ed25519 is deterministic).
if [ -n "$publish" ]; then
  publish_args=(--version "$version" --file "$archive")
  [ "$mandatory" = 0 ] || publish_args+=(--mandatory)
  [ -z "$notes" ] || publish_args+=(--notes "$notes")
  published="$("$backend" admin --data "$publish" publish-update "${publish_args[@]}")"
  stored="$(printf '%s\n' "$published" | sed -n 's/^ *"path": *"\/updates\/files\/\([^"]*\)".*/\1/p')"
  cmp -s "$archive.sig" "$publish/updates/$stored.sig" || die "the backend's signature differs from the release's"
  echo "release: published $version to $publish as updates/$stored"
fi

echo "release: $version (build $build_number) in $out:"
(cd "$out" && sha256sum "$(basename "$deb")" "$(basename "$archive")" "$(basename "$archive").sig")
