#!/usr/bin/env bash
# Installs every package the project needs from Debian's archive; skips what is present.
# Usage: scripts/install-deps.sh [arm64]
#   arm64  also the aarch64 cross compiler, the :arm64 builds of the libraries the console links
#          and qemu-user to run them (for the arm64 preset); adds the arm64 architecture to dpkg.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libasio-dev libfmt-dev libcli11-dev nlohmann-json3-dev libre2-dev prometheus-cpp-dev prometheus
  libssl-dev libcrypt-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  libimgui-dev libsdl2-dev libgl-dev libgl1-mesa-dri libstb-dev fonts-dejavu-core libxtst-dev
  xvfb xauth xdotool iputils-ping procps groff-base
  lintian systemd man-db
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${1:-}" = arm64 ]; then
  # asio, CLI11 and nlohmann/json are headers only (architecture "all"): the packages above serve.
  # prometheus-cpp-dev cannot be installed for arm64 beside the host's (its civetweb is not
  # multi-arch): the metrics build takes its headers from the host's package and links the arm64
  # core library of libprometheus-cpp-core1.0:arm64 (App/CMakeLists.txt); yaml-cpp likewise.
  packages+=(
    crossbuild-essential-arm64 qemu-user-static
    libfmt-dev:arm64 libre2-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libprometheus-cpp-core1.0:arm64
    libsdl2-dev:arm64 libimgui-dev:arm64 libgl-dev:arm64 libstb-dev:arm64 libxtst-dev:arm64
    libssl-dev:arm64 libcrypt-dev:arm64 libyaml-cpp0.7:arm64
  )
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "install-deps: adding the arm64 architecture"
    $SUDO dpkg --add-architecture arm64
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A mirror can fail for a moment: three tries, a pause between them.
for try in 1 2 3; do
  if $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    exit 0
  fi
  [ "$try" -lt 3 ] && { echo "install-deps: apt failed (try $try of 3); again in 20 s"; sleep 20; }
done
echo "install-deps: apt failed three times" >&2
exit 1
