# What every test program shares. Their own files are compiled for a quick build: the code under
# test, in the libraries and programs they link or run, keeps the build's optimisation.
function(corvel_test_program target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  corvel_precompile_headers(${target} <gtest/gtest.h> <thread>)
endfunction()
