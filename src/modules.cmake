# modules.cmake - the library modules of kestrune, one list for the program, the plain test
# build and the fuzz targets; include it and use KESTRUNE_CORE_SOURCES
get_filename_component(KESTRUNE_SRC ${CMAKE_CURRENT_LIST_DIR} ABSOLUTE)
set(KESTRUNE_CORE_SOURCES)
# From the top down: each module includes only modules listed after it.
foreach(module run hls tracks shift trackfile id3 relay status icy names mpeg adts chain ts id3read
    http charset media playlist m3u8 url readahead net chunked lookup tls aes timelimit wait error
    console text)
  list(APPEND KESTRUNE_CORE_SOURCES ${KESTRUNE_SRC}/${module}.cpp)
endforeach()
# uriparser parses and resolves the stream URLs (RFC 3986), found through pkg-config.
find_package(PkgConfig REQUIRED)
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)
# expat reads XSPF playlists.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
# OpenSSL speaks TLS for https:// URLs. Only its headers are used at build time: tls.cpp loads
# libssl.so.3 with dlopen on the first https:// connection, so that a run that never speaks TLS
# does not pay for mapping and relocating libssl and libcrypto. PkgConfig::OPENSSL is there for
# the tests that run an OpenSSL server of their own.
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libssl libcrypto)
if(NOT TARGET kestrune_openssl_headers)
  add_library(kestrune_openssl_headers INTERFACE)
  target_include_directories(kestrune_openssl_headers INTERFACE ${OPENSSL_INCLUDE_DIRS})
  target_compile_options(kestrune_openssl_headers INTERFACE ${OPENSSL_CFLAGS_OTHER})
endif()
# The console's writer thread (console.cpp).
find_package(Threads REQUIRED)
set(KESTRUNE_CORE_LIBRARIES PkgConfig::URIPARSER PkgConfig::EXPAT kestrune_openssl_headers
  Threads::Threads
  ${CMAKE_DL_LIBS})
