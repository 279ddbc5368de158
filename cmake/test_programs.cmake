# What every test program shares. Their own files are compiled for a quick build: the code under
# test, in the libraries and programs they link or run, keeps the build's optimisation.
#
# They also share one precompiled header, compiled once here instead of once per program (some 8 s
# of compiling each time): their options are the same, and the definitions that differ between
# them (where the build is, how spdlog is linked) are not used by any header in it.
file(WRITE ${CMAKE_BINARY_DIR}/corvel_test_headers.cpp "// Compiles the test programs' shared precompiled header.\n")
add_library(corvel_test_headers OBJECT ${CMAKE_BINARY_DIR}/corvel_test_headers.cpp)
target_link_libraries(corvel_test_headers PRIVATE GTest::gtest Boost::headers nlohmann_json::nlohmann_json)
target_compile_options(corvel_test_headers PRIVATE $<$<CONFIG:Release>:-O1>)
corvel_precompile_headers(corvel_test_headers <gtest/gtest.h> <thread>)

function(corvel_test_program target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  target_precompile_headers(${target} REUSE_FROM corvel_test_headers)
endfunction()

# Programs and files a test program runs or reads, built by the time it is linked. With Ninja that
# is a dependency of its link alone, so its files compile while the programs do (waiting for the
# sandbox, the slowest target, held a minute of the release build to one compiler). Other
# generators cannot point a link at another target's output: they build the TARGETS first. A
# static library passes the FILES on to whatever links it.
function(corvel_built_before_link target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TARGETS;FILES")
  get_target_property(type ${target} TYPE)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    add_dependencies(${target} ${arg_TARGETS})
  elseif(type STREQUAL "STATIC_LIBRARY")
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_DEPENDS ${arg_FILES})
  else()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${arg_FILES})
  endif()
endfunction()
