# The programs use the libraries as other programs do (cmake -DHEADERS=<list> -DROOT=<tree> -P
# check_installed_includes.cmake): every "Engine/..." or "Assets/..." header that a file of App/
# or Tools/gateway-sim/ includes must be one that cmake --install installs. HEADERS is the list
# the build writes (installed_headers.txt: one path a line, relative to the tree); ROOT the tree
# whose App/ and Tools/ are read. Their own headers (App/..., Tools/...) are theirs to include.
cmake_minimum_required(VERSION 3.25)
if(NOT HEADERS OR NOT ROOT)
  message(FATAL_ERROR "installed includes: HEADERS and ROOT must be given")
endif()
file(STRINGS "${HEADERS}" installed)
file(GLOB files RELATIVE "${ROOT}" "${ROOT}/App/*.cpp" "${ROOT}/App/*.hpp"
     "${ROOT}/Tools/gateway-sim/*.cpp" "${ROOT}/Tools/gateway-sim/*.hpp")
if(NOT files)
  message(FATAL_ERROR "installed includes: no file under ${ROOT}/App or ${ROOT}/Tools/gateway-sim")
endif()
set(errors 0)
set(checked 0)
foreach(f IN LISTS files)
  file(STRINGS "${ROOT}/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(Engine|Assets)/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    math(EXPR checked "${checked} + 1")
    if(NOT inc IN_LIST installed)
      message("installed includes: ${f} includes ${inc}, which is not installed for other programs")
      math(EXPR errors "${errors} + 1")
    endif()
  endforeach()
endforeach()
if(errors GREATER 0)
  message(FATAL_ERROR "installed includes: FAILED, ${errors} include(s) of headers that are not installed")
endif()
list(LENGTH files count)
message("installed includes: ${count} files, ${checked} includes of the libraries' headers: all installed")
