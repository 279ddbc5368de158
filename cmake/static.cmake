# How the programs are linked. Included once, before the dependencies are looked up.
#
# The default links OpenSSL, SQLite, libstdc++ and libgcc statically and compiles spdlog and fmt in:
# a short run such as `inbox` then starts without the dynamic loader resolving thousands of symbols
# across a handful of shared libraries, which was most of its wall time. Only the C and maths
# libraries stay shared (a static glibc cannot resolve host names). -DCORVEL_STATIC=OFF links every dependency as a
# shared library, for distributions that want that; the sanitizer and fuzz builds default to it.
#
# Defines corvel::spdlog, the logging library every target links.

include(CheckLinkerFlag)

if(CORVEL_SANITIZE OR CORVEL_BUILD_FUZZERS)
  set(corvel_static_default OFF)
else()
  set(corvel_static_default ON)
endif()
option(CORVEL_STATIC "Link OpenSSL, SQLite, the C++ runtime, spdlog and fmt into the programs" ${corvel_static_default})

# The libraries found for one choice are cached; switching forgets them so that they are found anew.
# So does a build directory configured before this choice existed: its cache holds shared libraries.
if(NOT DEFINED CACHE{CORVEL_STATIC_FOUND_FOR} OR NOT CORVEL_STATIC_FOUND_FOR STREQUAL CORVEL_STATIC)
  unset(OPENSSL_SSL_LIBRARY CACHE)
  unset(OPENSSL_CRYPTO_LIBRARY CACHE)
  unset(SQLite3_LIBRARY CACHE)
endif()
set(CORVEL_STATIC_FOUND_FOR ${CORVEL_STATIC} CACHE INTERNAL "CORVEL_STATIC when the libraries were found")

add_library(corvel_spdlog INTERFACE)
add_library(corvel::spdlog ALIAS corvel_spdlog)

# A libc++ build compiles spdlog and fmt in even when it links shared: the installed libraries may
# be compiled against libstdc++ (cmake/standard_library.cmake).
if(NOT CORVEL_STATIC AND NOT CORVEL_LIBCXX)
  target_link_libraries(corvel_spdlog INTERFACE spdlog::spdlog)
  return()
endif()

if(CORVEL_STATIC)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # FindSQLite3 takes a library already found; the archive is preferred, the shared library is the
  # fallback on systems that ship none.
  find_library(SQLite3_LIBRARY NAMES libsqlite3.a sqlite3)

  # Nothing outside the program calls into it, and unused functions and data are dropped at link time.
  add_compile_options(-fvisibility=hidden -fvisibility-inlines-hidden -ffunction-sections -fdata-sections)
  # Each linker by what it takes: GNU ld and lld collect sections, Apple's ld strips dead code.
  check_linker_flag(CXX "-Wl,--gc-sections" CORVEL_LINKER_COLLECTS_SECTIONS)
  if(CORVEL_LINKER_COLLECTS_SECTIONS)
    add_link_options(-Wl,--gc-sections)
  else()
    check_linker_flag(CXX "-Wl,-dead_strip" CORVEL_LINKER_STRIPS_DEAD_CODE)
    if(CORVEL_LINKER_STRIPS_DEAD_CODE)
      add_link_options(-Wl,-dead_strip)
    endif()
  endif()
  check_linker_flag(CXX "-static-libstdc++" CORVEL_LINKER_TAKES_STATIC_LIBSTDCXX)
  if(CORVEL_LINKER_TAKES_STATIC_LIBSTDCXX)
    add_link_options(-static-libstdc++ -static-libgcc)
  endif()

  # OpenSSL's algorithm tables alone need some 27,000 relative relocations in a position-independent
  # program; packed (DT_RELR, binutils 2.38 and glibc 2.36 on), the loader reads 8 KB instead of 640.
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" CORVEL_LINKER_PACKS_RELOCATIONS)
  if(CORVEL_LINKER_PACKS_RELOCATIONS)
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
endif()

# The compiler puts static initialisers and main in .text.startup and the cold halves of functions
# in .text.unlikely; kept apart (lld merges them into .text otherwise), the code a start and an idle
# listener run shares fewer pages with code they never run: 180 KiB less resident for `listen`.
check_linker_flag(CXX "-Wl,-z,keep-text-section-prefix" CORVEL_LINKER_KEEPS_TEXT_PREFIXES)
if(CORVEL_LINKER_KEEPS_TEXT_PREFIXES)
  add_link_options(-Wl,-z,keep-text-section-prefix)
endif()

# spdlog and fmt compiled into the programs, each once and with the options above (cmake/logging/):
# their headers alone would compile the whole implementation again in every file that logs. The
# level is parsed by logging.cpp, not by spdlog, so spdlog's own level handling plays no part.
add_library(corvel_spdlog_static STATIC ${CMAKE_CURRENT_LIST_DIR}/logging/spdlog.cpp ${CMAKE_CURRENT_LIST_DIR}/logging/fmt.cpp)
target_compile_definitions(corvel_spdlog_static PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
target_include_directories(corvel_spdlog_static PUBLIC
  $<TARGET_PROPERTY:spdlog::spdlog_header_only,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:fmt::fmt-header-only,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(corvel_spdlog_static PUBLIC Threads::Threads)
target_link_libraries(corvel_spdlog INTERFACE corvel_spdlog_static)
