# What `cmake --install` puts on a probe machine, and the .deb CPack makes of it
# (scripts/package.sh): the two executables, a man page for each made from its --help, the alert
# rules, the systemd unit with an example of its options file, and the fleet guide.
include(GNUInstallDirs)

# Man pages from --help (scripts/man-page.sh), remade whenever the program is.
set(GC_MAN_DIR ${CMAKE_BINARY_DIR}/man)
function(gc_man_page target summary)
  set(page ${GC_MAN_DIR}/${target}.1)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${GC_MAN_DIR}
    # A sanitizer build's program reports its leaks at exit; --help is all that is wanted here.
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            bash ${PROJECT_SOURCE_DIR}/scripts/man-page.sh $<TARGET_FILE:${target}> ${target} ${PROJECT_VERSION}
            ${summary} ${page}
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/scripts/man-page.sh
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

install(TARGETS gateway-console RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
gc_man_page(gateway-console "tests and watches a game client's link to its gateway server")
if(TARGET gateway-sim)
  install(TARGETS gateway-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  gc_man_page(gateway-sim "a scripted gateway that accepts, refuses, drops and misbehaves on purpose")
endif()

install(FILES deploy/prometheus/gateway-console.rules.yml deploy/prometheus/gateway-console.rules.test.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/gateway-console/prometheus)
# The unit's folder below the prefix: /usr/lib/systemd/system for a package.
install(FILES deploy/systemd/gateway-console-probe@.service DESTINATION lib/systemd/system)
install(FILES deploy/systemd/probe.env DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/gateway-console/examples)
install(FILES docs/fleet.md README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/gateway-console)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gateway-console)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "gateway-console maintainers <gateway-console@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Console and Prometheus probe for a game client's link to its gateway")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries' packages come from dpkg-shlibdeps; ping is run as a program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iputils-ping")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus")
include(CPack)
