# Which C++ standard library the compiler builds against, and what follows from it. Included once,
# before the dependencies are looked up.
#
# macOS builds with libc++; on Debian, clang builds with it when given -stdlib=libc++ (libc++-16-dev,
# libc++abi-16-dev). A library compiled against libstdc++ cannot be linked into such a build: the
# two name their types differently. The C libraries (OpenSSL, SQLite, libpq) and the header-only
# ones (Boost, nlohmann/json) are shared by both; spdlog and fmt are compiled in from their headers
# (cmake/static.cmake) and GoogleTest from its sources (below).
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
#include <version>
#ifndef _LIBCPP_VERSION
#error not libc++
#endif
int main() {}
]] CORVEL_LIBCXX)

# Debian's GoogleTest library is compiled against libstdc++, and its sources come with it
# (libgtest-dev, /usr/src/googletest): a libc++ build compiles them itself. Homebrew's is
# compiled against libc++ already, so macOS uses the installed one.
set(corvel_googletest_default "")
if(CORVEL_LIBCXX AND EXISTS /usr/src/googletest/CMakeLists.txt AND NOT APPLE)
  set(corvel_googletest_default /usr/src/googletest)
endif()
set(CORVEL_GOOGLETEST_SOURCE "${corvel_googletest_default}" CACHE PATH
    "GoogleTest's sources, compiled with the build instead of the installed library")

# GTest::gtest, GTest::gtest_main, GTest::gmock: from the installed library or from the sources.
macro(corvel_find_googletest)
  if(CORVEL_GOOGLETEST_SOURCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${CORVEL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # Their code, their warnings.
    foreach(corvel_googletest_target gtest gtest_main gmock gmock_main)
      target_compile_options(${corvel_googletest_target} PRIVATE -w)
    endforeach()
  else()
    find_package(GTest REQUIRED)
  endif()
endmacro()
