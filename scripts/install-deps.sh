#!/usr/bin/env bash
# Installs every package the project needs from Debian's archive; skips what is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libasio-dev libfmt-dev libcli11-dev nlohmann-json3-dev libre2-dev prometheus-cpp-dev prometheus
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  libimgui-dev libsdl2-dev libgl-dev libgl1-mesa-dri libstb-dev fonts-dejavu-core
  xvfb xauth iputils-ping procps groff-base
)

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
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
