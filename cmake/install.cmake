# What `cmake --install` puts on a machine, and the .deb CPack makes of it (scripts/package.sh).
#
# GC_PACKAGE chooses the set:
#   ""      (default) everything this build has: its console (windowed when the window backend is
#           built), gateway-sim, their man pages, the alert rules, the systemd unit with an example
#           of its options file, the fleet guide, and the libraries for other programs (as dev
#           below, with the window backend's when built); no package metadata of Debian's.
#   probe   the package `gateway-console` for probe machines: the same files but the libraries,
#           from a build with GC_BUILD_WINDOW=OFF, so that nothing of SDL2, OpenGL or X11 is
#           linked or depended on; with the maintainer scripts, the copyright file and the
#           changelog.
#   window  the package `gateway-console-window` for desktops: the windowed console alone, as
#           /usr/bin/gateway-console-window with its man page; it depends on `gateway-console` of
#           the same version for the simulator, the unit and the rules, and no path is in both.
#   dev     the package `gateway-console-dev` for programs that link the console's libraries: the
#           public headers, the static libraries, the CMake package and the .pc file, from a build
#           with GC_BUILD_WINDOW=OFF; no program. The empty set installs these files too.
# The description's lines stay within 79 characters (Debian's limit for a control field's line).
# The package's version is the latest entry of deploy/debian/changelog (UPSTREAM-REVISION, the
# upstream part being the project's version); stripped programs go in the package, their debug
# information in a -dbgsym .ddeb beside it (a RelWithDebInfo build keeps it until then).
include(GNUInstallDirs)

set(GC_PACKAGE "" CACHE STRING "Install set and .deb: empty (the whole build, no .deb metadata), probe, window or dev")
set_property(CACHE GC_PACKAGE PROPERTY STRINGS "" probe window dev)
if(GC_PACKAGE MATCHES "^(probe|dev)$" AND TARGET gc_gui_window)
  message(FATAL_ERROR "GC_PACKAGE=${GC_PACKAGE} is headless: configure with -DGC_BUILD_WINDOW=OFF")
elseif(GC_PACKAGE STREQUAL "window" AND NOT TARGET gc_gui_window)
  message(FATAL_ERROR "GC_PACKAGE=window needs the window backend (GC_BUILD_WINDOW=ON with SDL2, Dear ImGui, stb and OpenGL installed)")
elseif(NOT GC_PACKAGE MATCHES "^(|probe|window|dev)$")
  message(FATAL_ERROR "GC_PACKAGE must be empty, probe, window or dev, not '${GC_PACKAGE}'")
endif()

# Man pages from --help (scripts/man-page.sh), remade whenever the program is; the page as
# written (NAME.1, what tests/install renders) and, installed, gzip -9n of it (no name or time
# stamp inside, so the same page gives the same bytes). A cross build runs the program under its
# emulator (CMAKE_CROSSCOMPILING_EMULATOR): the script is what CMake runs, so CMake would not put
# the emulator in front of the program by itself, and without a binfmt_misc handler for the
# target the kernel cannot start it.
set(GC_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(GC_MAN_PAGE_RUNNER "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(GC_MAN_PAGE_RUNNER ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
function(gc_man_page target name summary)
  set(page ${GC_MAN_DIR}/${name}.1)
  add_custom_command(
    OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${GC_MAN_DIR}
    # A sanitizer build's program reports its leaks at exit; --help is all that is wanted here.
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            bash ${PROJECT_SOURCE_DIR}/scripts/man-page.sh $<TARGET_FILE:${target}> ${name} ${PROJECT_VERSION}
            ${summary} ${page} ${GC_MAN_PAGE_RUNNER}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$1.gz\"" sh ${page}
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/scripts/man-page.sh
    VERBATIM)
  add_custom_target(${name}-man ALL DEPENDS ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

set(GC_CONSOLE_SUMMARY "tests and watches a game client's link to its gateway server")
if(GC_PACKAGE STREQUAL "dev")
  # The libraries alone (below).
elseif(GC_PACKAGE STREQUAL "window")
  set_target_properties(gateway-console PROPERTIES OUTPUT_NAME gateway-console-window)
  install(TARGETS gateway-console RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  gc_man_page(gateway-console gateway-console-window "${GC_CONSOLE_SUMMARY} (the windowed console)")
else()
  install(TARGETS gateway-console RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  gc_man_page(gateway-console gateway-console "${GC_CONSOLE_SUMMARY}")
  if(TARGET gateway-sim)
    install(TARGETS gateway-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    gc_man_page(gateway-sim gateway-sim "a scripted gateway that accepts, refuses, drops and misbehaves on purpose")
  endif()
  install(FILES deploy/prometheus/gateway-console.rules.yml deploy/prometheus/gateway-console.rules.test.yml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/gateway-console/prometheus)
  # The unit's folder below the prefix: /usr/lib/systemd/system for a package.
  install(FILES deploy/systemd/gateway-console-probe@.service DESTINATION lib/systemd/system)
  install(FILES deploy/systemd/probe.env DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/gateway-console/examples)
  install(FILES docs/fleet.md README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/gateway-console)
endif()

# The libraries, their headers, the CMake package and the .pc file (the empty set and dev).
include(${CMAKE_CURRENT_LIST_DIR}/install-libraries.cmake)

if(GC_PACKAGE STREQUAL "")
  return()
endif()

# The changelog's latest entry: "gateway-console (0.1.0-1) bookworm; urgency=medium".
set(GC_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/deploy/debian)
file(STRINGS ${GC_DEBIAN_DIR}/changelog GC_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT GC_CHANGELOG_TOP MATCHES "^gateway-console \\(([^)-]+)-([^)-]+)\\) ")
  message(FATAL_ERROR "deploy/debian/changelog: the first line is not 'gateway-console (UPSTREAM-REVISION) ...': '${GC_CHANGELOG_TOP}'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "deploy/debian/changelog's latest entry is for ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: add an entry")
endif()
set(GC_DEBIAN_REVISION ${CMAKE_MATCH_2})

if(GC_PACKAGE STREQUAL "window")
  set(GC_DEB_NAME gateway-console-window)
elseif(GC_PACKAGE STREQUAL "dev")
  set(GC_DEB_NAME gateway-console-dev)
else()
  set(GC_DEB_NAME gateway-console)
endif()
set(GC_DEB_DOC ${CMAKE_INSTALL_DATADIR}/doc/${GC_DEB_NAME})
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${GC_DEBIAN_DIR}/changelog ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  DEPENDS ${GC_DEBIAN_DIR}/changelog
  VERBATIM)
add_custom_target(gc-debian-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz ${GC_DEBIAN_DIR}/copyright DESTINATION ${GC_DEB_DOC})
if(EXISTS ${GC_DEBIAN_DIR}/${GC_DEB_NAME}.lintian-overrides)
  install(FILES ${GC_DEBIAN_DIR}/${GC_DEB_NAME}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${GC_DEB_NAME})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${GC_DEB_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${GC_DEBIAN_REVISION})
set(CPACK_PACKAGE_CONTACT "gateway-console maintainers <gateway-console@example.com>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(GC_PACKAGE STREQUAL "dev")
  # Static libraries only: no program for a -dbgsym package or for dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE OFF)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  # The libraries' packages come from dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(GC_DEB_COMMON_DESCRIPTION
  "It connects to a gateway over TCP with the gateway's framed binary
protocol, measures the heartbeats' round trips, pings the gateway host,
keeps a time-stamped debug log, and serves the link's figures as
Prometheus metrics.")
if(GC_PACKAGE STREQUAL "probe")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "headless probe of a game client's link to its gateway server
${GC_DEB_COMMON_DESCRIPTION}
This package has the headless console, built without the window backend,
gateway-sim (a scripted gateway for tests), the systemd unit
gateway-console-probe@.service that runs one probe per endpoint, and the
Prometheus alert rules. The windowed console is in gateway-console-window.")
  # ping is run as a program for the ICMP echo.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "iputils-ping")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${GC_DEBIAN_DIR}/postinst;${GC_DEBIAN_DIR}/prerm;${GC_DEBIAN_DIR}/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
elseif(GC_PACKAGE STREQUAL "dev")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "libraries of gateway-console for a game's own program (development)
${GC_DEB_COMMON_DESCRIPTION}
This package has the static libraries (the gateway link, the debug log, the
link monitor and the console), their headers under
/usr/include/gateway-console, the CMake package gateway-console (targets
gateway-console::link, gateway-console::log, ...) and the pkg-config file
gateway-console.pc, built without the window backend.")
  # What the libraries' headers and links need: the exported targets name fmt, Threads,
  # nlohmann_json and RE2 (found by pkg-config), and the headers include asio's.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libfmt-dev, libasio-dev, libre2-dev, nlohmann-json3-dev, pkgconf | pkg-config")
else()
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "windowed console for a game client's link to its gateway server
${GC_DEB_COMMON_DESCRIPTION}
This package has the console with its desktop window (SDL2, OpenGL, Dear
ImGui), run as gateway-console-window; it also runs headless. The headless
console, gateway-sim, the probe's systemd unit and the alert rules are in
gateway-console, which it depends on.")
  # The window draws its text in DejaVu Sans; with no GPU driver of its own it needs Mesa's.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "gateway-console (= ${PROJECT_VERSION}-${GC_DEBIAN_REVISION}), fonts-dejavu-core")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgl1-mesa-dri")
endif()
include(CPack)
