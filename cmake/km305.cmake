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
