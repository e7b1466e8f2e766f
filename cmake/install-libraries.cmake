# The console's libraries for other programs (a game that links the link and the log): included by
# install.cmake. Installs, for GC_PACKAGE "" and dev:
#   include/gateway-console/Engine/..., .../Assets/script/...   the public headers, by the paths
#       they include each other by (include/gateway-console is the include directory);
#   ${libdir}/libgc_*.a                                         the static libraries;
#   ${libdir}/cmake/gateway-console/                            the CMake package:
#       find_package(gateway-console CONFIG) gives gateway-console::engine, gui, main_thread,
#       redaction, log, wire, link, monitor, console, and, with COMPONENTS window from a build that
#       has the window backend, gateway-console::gui_imgui (the console drawn into a game's own
#       Dear ImGui frame) and gateway-console::gui_window;
#   ${libdir}/pkgconfig/gateway-console.pc                      every library but gui_window.
# Every build writes the list of headers that are installed (or would be) to
# ${CMAKE_BINARY_DIR}/installed_headers.txt, one path a line relative to the source tree, which
# tests/install holds App/ and Tools/ to.

# Build target and namespaced name, lowest layer first (the .pc file links them in reverse).
set(GC_PUBLIC_LIBRARIES
  gc_engine:engine gc_gui:gui gc_main_thread:main_thread gc_redaction:redaction gc_log:log
  gc_wire:wire gc_link:link gc_monitor:monitor gc_console:console)
set(GC_INSTALLED_TARGETS "")
foreach(entry IN LISTS GC_PUBLIC_LIBRARIES)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 name)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  list(APPEND GC_INSTALLED_TARGETS ${target})
endforeach()
if(TARGET gc_gui_window)
  # The ImGui surface goes with the window, which draws through it (a game's own ImGui frame
  # takes it alone; both need Dear ImGui).
  set_target_properties(gc_gui_imgui PROPERTIES EXPORT_NAME gui_imgui)
  set_target_properties(gc_gui_window PROPERTIES EXPORT_NAME gui_window)
endif()

# The headers: those in the folders of the installed libraries' sources, less a header beside a
# source of another library (Engine/gui/window.hpp is gc_gui_window's), and of detail/ folders
# only those that an installed header includes.
set(sources "")
set(GC_HEADER_LIBRARIES ${GC_INSTALLED_TARGETS})
if(TARGET gc_gui_window)
  list(APPEND GC_HEADER_LIBRARIES gc_gui_imgui gc_gui_window)
endif()
foreach(target IN LISTS GC_HEADER_LIBRARIES)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(list ${target} SOURCES)
  foreach(src IN LISTS list)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" NORMALIZE)
    list(APPEND sources "${src}")
  endforeach()
endforeach()
set(folders "")
foreach(src IN LISTS sources)
  cmake_path(GET src PARENT_PATH dir)
  if(NOT dir MATCHES "/detail(/|$)")
    list(APPEND folders "${dir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES folders)
set(GC_INSTALLED_HEADERS "")
foreach(dir IN LISTS folders)
  file(GLOB headers CONFIGURE_DEPENDS "${dir}/*.h" "${dir}/*.hpp")
  foreach(h IN LISTS headers)
    cmake_path(REMOVE_EXTENSION h LAST_ONLY OUTPUT_VARIABLE stem)
    if(EXISTS "${stem}.cpp" AND NOT "${stem}.cpp" IN_LIST sources)
      continue()
    endif()
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${h}")
    list(APPEND GC_INSTALLED_HEADERS "${rel}")
  endforeach()
endforeach()
set(todo ${GC_INSTALLED_HEADERS})
while(todo)
  list(POP_FRONT todo h)
  file(STRINGS "${PROJECT_SOURCE_DIR}/${h}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*/detail/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    if(EXISTS "${PROJECT_SOURCE_DIR}/${inc}" AND NOT inc IN_LIST GC_INSTALLED_HEADERS)
      list(APPEND GC_INSTALLED_HEADERS "${inc}")
      list(APPEND todo "${inc}")
    endif()
  endforeach()
endwhile()
list(SORT GC_INSTALLED_HEADERS)
list(JOIN GC_INSTALLED_HEADERS "\n" content)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/installed_headers.txt CONTENT "${content}\n" @ONLY)

if(NOT GC_PACKAGE MATCHES "^(|dev)$")
  return()
endif()

set(GC_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/gateway-console)
set(GC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gateway-console)
foreach(h IN LISTS GC_INSTALLED_HEADERS)
  cmake_path(GET h PARENT_PATH dir)
  install(FILES ${h} DESTINATION ${GC_INCLUDE_DIR}/${dir})
endforeach()
install(TARGETS ${GC_INSTALLED_TARGETS} EXPORT gateway-console-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} INCLUDES DESTINATION ${GC_INCLUDE_DIR})
install(EXPORT gateway-console-targets NAMESPACE gateway-console:: DESTINATION ${GC_CMAKE_DIR})
# The window backend is a set of its own, loaded only on request: its users need SDL2, Dear ImGui
# and OpenGL, the link's users do not.
if(TARGET gc_gui_window)
  install(TARGETS gc_gui_imgui gc_gui_window EXPORT gateway-console-window-targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} INCLUDES DESTINATION ${GC_INCLUDE_DIR})
  install(EXPORT gateway-console-window-targets NAMESPACE gateway-console:: DESTINATION ${GC_CMAKE_DIR})
endif()

include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/gateway-console-config.cmake.in
  ${CMAKE_BINARY_DIR}/package/gateway-console-config.cmake INSTALL_DESTINATION ${GC_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/gateway-console-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/gateway-console-config.cmake
              ${CMAKE_BINARY_DIR}/package/gateway-console-config-version.cmake
        DESTINATION ${GC_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so that an installed tree can be moved (a
# staging prefix given to cmake --install).
set(GC_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH GC_PC_TO_PREFIX /prefix/${GC_PC_DIR} /prefix)
set(GC_PC_LIBS "")
foreach(target IN LISTS GC_INSTALLED_TARGETS)
  list(PREPEND GC_PC_LIBS -l${target})
endforeach()
list(JOIN GC_PC_LIBS " " GC_PC_LIBS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/gateway-console.pc.in ${CMAKE_BINARY_DIR}/package/gateway-console.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/gateway-console.pc DESTINATION ${GC_PC_DIR})

# In the package the libraries lose their debug information, as Debian strips a static library
# (dh_strip): it is some 56 MB of their 60, and the package has no -dbgsym for them.
if(GC_PACKAGE STREQUAL "dev" AND CMAKE_STRIP)
  foreach(target IN LISTS GC_INSTALLED_TARGETS)
    install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --strip-debug --enable-deterministic-archives
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/lib${target}.a\" COMMAND_ERROR_IS_FATAL ANY)")
  endforeach()
endif()
