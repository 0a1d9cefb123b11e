#!/usr/bin/env bash
# Installs everything the build, the tests and the local demo need, from Debian packages.
# Idempotent: packages already present are skipped by apt itself.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  clang-format clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-tools-dev qt6-tools-dev-tools libqt6svg6 qt6-svg-dev libqt6opengl6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtqml qml6-module-qtquick-dialogs qml6-module-qttest qml6-module-qtquick-shapes
  qcoro-qt6-dev
  libssl-dev nlohmann-json3-dev libcpp-httplib-dev libicu-dev libsqlite3-dev sqlite3 libzip-dev zlib1g-dev
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  v2ray
  dbus dconf-service dconf-gsettings-backend gsettings-desktop-schemas libglib2.0-bin
  xvfb xauth x11-utils imagemagick xdotool trayer
  fonts-dejavu-core
  curl procps psmisc
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  chromium chromium-driver
  dpkg-dev fakeroot lintian desktop-file-utils appstream file nsis python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Debian v2ray package enables a system service; the project starts its own instances.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet v2ray 2>/dev/null; then
  systemctl stop v2ray || true
fi
echo "setup: all dependencies present"
