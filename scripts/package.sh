#!/usr/bin/env bash
# Builds the .deb packages of gateway-console (CPack) in build/package: optimised builds with debug
# information and Debian's build flags (dpkg-buildflags, every hardening feature), without the
# tests, installed under /usr; one build per package (cmake/install.cmake says what is in which):
#   build/package/probe   -DGC_BUILD_WINDOW=OFF -DGC_PACKAGE=probe  gateway-console_V_ARCH.deb
#   build/package/window  -DGC_PACKAGE=window                      gateway-console-window_V_ARCH.deb
#   build/package/dev     -DGC_BUILD_WINDOW=OFF -DGC_PACKAGE=dev    gateway-console-dev_V_ARCH.deb
# the first two each with its -dbgsym .ddeb (the programs' debug information by build id). The packages'
# Package, Version and Depends are printed; the last lines are their paths, the .deb first, then
# the .ddeb. Usage: scripts/package.sh   (JOBS=N: build jobs, default nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
out=build/package
mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.ddeb

eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# Given on the command line, not in the environment, so that a build folder configured before
# takes them too; CMake has no CPPFLAGS (_FORTIFY_SOURCE is there).

# CPack's dbgsym package lists its files in md5sums by their absolute paths in CPack's staging
# folder, has no /usr/share/doc, and makes the debug files executable. Remade as debhelper makes
# one: md5sums relative to the root, the debug files 0644, and its doc folder a link to the
# doc folder of the package it belongs to (it depends on that exact version).
remake_dbgsym() {
  local ddeb="$1" root pkg
  root="$(mktemp -d)"
  dpkg-deb --raw-extract "$ddeb" "$root/p"
  pkg="$(dpkg-deb --field "$ddeb" Package)"
  find "$root/p/usr/lib/debug" -type f -exec chmod 0644 {} +
  mkdir -p "$root/p/usr/share/doc"
  ln -s "${pkg%-dbgsym}" "$root/p/usr/share/doc/$pkg"
  (cd "$root/p" && find usr -type f -printf '%P\n' | LC_ALL=C sort | sed 's|^|usr/|' | xargs md5sum > DEBIAN/md5sums)
  dpkg-deb --root-owner-group -Zxz --build "$root/p" "$ddeb" >/dev/null
  rm -rf "$root"
}

for kind in probe window dev; do
  build="$out/$kind"
  window=ON
  [ "$kind" = window ] || window=OFF
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DGC_BUILD_TESTS=OFF -DGC_WERROR=ON -DGC_BUILD_WINDOW="$window" -DGC_PACKAGE="$kind" \
    -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}"
  rm -f "$build"/*.deb "$build"/*.ddeb
  (cd "$build" && cpack -G DEB >/dev/null)
  # The dev package has no programs, so no .ddeb.
  for ddeb in "$build"/*.ddeb; do
    if [ -e "$ddeb" ]; then remake_dbgsym "$ddeb"; mv "$ddeb" "$out"/; fi
  done
  mv "$build"/*.deb "$out"/
done
for deb in "$out"/*.deb "$out"/*.ddeb; do
  dpkg-deb --field "$deb" Package Version Depends
done
ls "$out"/*.deb
ls "$out"/*.ddeb
