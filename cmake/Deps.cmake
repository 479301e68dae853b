# Every third-party library is a Debian package (scripts/deps.txt); found here once.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS headers)
find_package(RocksDB CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 CONFIG QUIET)
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
endif()
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# The allocator. mimalloc, by default: each thread allocates from pages of
# its own, so what one event loop allocates never shares a cache line with
# what another loop writes, and its small-object path covers the 1-4 KiB
# coroutine frames that glibc sends to its slow path on every request (about
# a tenth fewer instructions per forwarded request than glibc's). tcmalloc is
# as quick on one loop but hands out objects of one span to every thread's
# cache, so at two loops each request pays for lines the other core holds.
# jemalloc and glibc's are the other choices. Sanitizer builds keep the
# sanitizer's allocator, and a development build links the full tcmalloc for
# its heap profiler (plugins/debug).
set(TOLVU_ALLOCATOR "mimalloc" CACHE STRING "Allocator of the executables: system, tcmalloc, mimalloc or jemalloc")
set_property(CACHE TOLVU_ALLOCATOR PROPERTY STRINGS system tcmalloc mimalloc jemalloc)
if(NOT TOLVU_ALLOCATOR MATCHES "^(system|tcmalloc|mimalloc|jemalloc)$")
  message(FATAL_ERROR "TOLVU_ALLOCATOR must be system, tcmalloc, mimalloc or jemalloc, not ${TOLVU_ALLOCATOR}")
endif()
add_library(tolvu_allocator INTERFACE)
if(NOT TOLVU_ALLOCATOR STREQUAL "system" AND NOT TOLVU_SANITIZE AND NOT TOLVU_DEV_BUILD)
  if(TOLVU_ALLOCATOR STREQUAL "tcmalloc")
    pkg_check_modules(TCMALLOC_MINIMAL REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
    target_link_libraries(tolvu_allocator INTERFACE PkgConfig::TCMALLOC_MINIMAL)
  elseif(TOLVU_ALLOCATOR STREQUAL "mimalloc")
    find_package(mimalloc 2.0 REQUIRED CONFIG)
    target_link_libraries(tolvu_allocator INTERFACE mimalloc)
  else()
    pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
    target_link_libraries(tolvu_allocator INTERFACE PkgConfig::JEMALLOC)
  endif()
  # Nothing calls it by name, so an as-needed link would drop it. It
  # replaces malloc and operator new for the whole process, libraries
  # included, by coming before libc in the search order.
  target_link_options(tolvu_allocator INTERFACE "LINKER:--no-as-needed")
endif()
# What a test expects to find serving malloc and operator new in its process.
if(NOT TOLVU_SANITIZE AND NOT TOLVU_DEV_BUILD)
  set(_malloc_from "lib${TOLVU_ALLOCATOR}.so")
  set(_new_from "${_malloc_from}")
  set(_name "${TOLVU_ALLOCATOR}")
  if(TOLVU_ALLOCATOR STREQUAL "system")
    set(_malloc_from "libc.so")
    set(_new_from "libstdc++.so")
    set(_name "glibc")
  elseif(TOLVU_ALLOCATOR STREQUAL "tcmalloc")
    set(_malloc_from "libtcmalloc_minimal.so")
    set(_new_from "${_malloc_from}")
  endif()
  target_compile_definitions(tolvu_allocator INTERFACE TOLVU_ALLOCATOR_NAME="${_name}"
    TOLVU_MALLOC_FROM="${_malloc_from}" TOLVU_NEW_FROM="${_new_from}")
endif()

if(TOLVU_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOLVU_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
