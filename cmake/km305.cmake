# SPDX-License-Identifier: GPL-3.0-or-later
# km305_add_layer(NAME [DEPENDS target...] [PRIVATE target...] [EXCLUDE file...])
# One static library per layer folder, named km305_<NAME>, from every .cpp/.h (and .qrc) in the folder.
# DEPENDS are the layers and libraries its headers expose; PRIVATE ones stay inside (e.g. libudev).
# The link line is the layer rule: a layer can only include what it links.
# Platform files go by their suffix: *_win.cpp is built for Windows only, *_posix.cpp everywhere
# else, *_linux.cpp on Linux only. EXCLUDE names files (in the folder) that an option leaves out.
function(km305_add_layer NAME)
  cmake_parse_arguments(L "" "" "DEPENDS;PRIVATE;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
       ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  km305_platform_filter(sources)
  foreach(f ${L_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  add_library(km305_${NAME} STATIC ${sources})
  target_include_directories(km305_${NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  # A section for each function and datum, so that a program's link keeps only what it calls, and the
  # libraries that needs: km305's start-up (app/CMakeLists.txt).
  if(NOT WIN32)
    target_compile_options(km305_${NAME} PRIVATE -ffunction-sections -fdata-sections)
  endif()
  target_link_libraries(km305_${NAME} PUBLIC ${L_DEPENDS} PRIVATE ${L_PRIVATE})
endfunction()

# Drops from the list variable VAR the platform files (see above) that are not for this target.
function(km305_platform_filter VAR)
  set(list ${${VAR}})
  if(WIN32)
    list(FILTER list EXCLUDE REGEX "_(posix|linux)\\.cpp$")
  else()
    list(FILTER list EXCLUDE REGEX "_win\\.cpp$")
    if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
      list(FILTER list EXCLUDE REGEX "_linux\\.cpp$")
    endif()
  endif()
  set(${VAR} ${list} PARENT_SCOPE)
endfunction()

# km305_windows_resource(OUTVAR FILE DESCRIPTION): a resource script for the Windows program FILE (version
# information, the icon and the manifest: per-monitor DPI, UTF-8 as the process code page, common controls 6).
function(km305_windows_resource OUTVAR FILE DESCRIPTION)
  set(KM305_RC_FILE ${FILE})
  set(KM305_RC_DESCRIPTION ${DESCRIPTION})
  get_filename_component(KM305_RC_NAME ${FILE} NAME_WE)
  string(REPLACE "." ";" parts "${PROJECT_VERSION}.0.0.0")
  list(SUBLIST parts 0 4 parts)
  list(JOIN parts "," KM305_VERSION_COMMAS)
  list(JOIN parts "." KM305_VERSION_QUAD)
  set(KM305_ICON ${PROJECT_SOURCE_DIR}/packaging/windows/km305.ico)
  set(KM305_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/km305.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/km305.manifest ${KM305_MANIFEST} @ONLY)
  string(REPLACE "." "_" rcname ${FILE})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/km305.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${rcname}.rc @ONLY)
  set(${OUTVAR} ${CMAKE_CURRENT_BINARY_DIR}/${rcname}.rc PARENT_SCOPE)
endfunction()
