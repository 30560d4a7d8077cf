# modules.cmake - the library modules of kestrune, one list for the program, the plain test
# build and the fuzz targets; include it and use KESTRUNE_CORE_SOURCES
get_filename_component(KESTRUNE_SRC ${CMAKE_CURRENT_LIST_DIR} ABSOLUTE)
set(KESTRUNE_CORE_SOURCES)
foreach(module kestrune_lib readahead net tls http url playlist mpeg adts chain text error)
  list(APPEND KESTRUNE_CORE_SOURCES ${KESTRUNE_SRC}/${module}.cpp)
endforeach()
# uriparser parses and resolves the stream URLs (RFC 3986), found through pkg-config.
find_package(PkgConfig REQUIRED)
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)
# expat reads XSPF playlists.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
# OpenSSL speaks TLS for https:// URLs.
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libssl libcrypto)
set(KESTRUNE_CORE_LIBRARIES PkgConfig::URIPARSER PkgConfig::EXPAT PkgConfig::OPENSSL)
