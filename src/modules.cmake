# modules.cmake - the library modules of kestrune, one list for the program, the plain test
# build and the fuzz targets; include it and use KESTRUNE_CORE_SOURCES
get_filename_component(KESTRUNE_SRC ${CMAKE_CURRENT_LIST_DIR} ABSOLUTE)
set(KESTRUNE_CORE_SOURCES)
foreach(module kestrune_lib net http mpeg adts chain text error)
  list(APPEND KESTRUNE_CORE_SOURCES ${KESTRUNE_SRC}/${module}.cpp)
endforeach()
