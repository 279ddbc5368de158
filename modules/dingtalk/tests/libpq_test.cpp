#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "corvel_test/temp_dir.hpp"
#include "journal/libpq.hpp"

namespace corvel_dingtalk::sql {
namespace {

namespace fs = std::filesystem;

// Homebrew's libpq is in none of the loader's places: it is looked for in the directories given,
// after the loader's own search.
TEST(LibPq, IsLookedForInTheGivenDirectoriesAfterTheLoadersSearch) {
  corvel_test::TempDir directory;
  fs::copy_file(CORVEL_TEST_LIBPQ, directory / "libpq-elsewhere.so");
  const std::string elsewhere = directory.path().string();
  const std::array<const char*, 2> directories{"/nonexistent/opt/libpq/lib", elsewhere.c_str()};
  auto opened = open_library("libpq-elsewhere.so", directories);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_NE(dlsym(*opened, "PQconnectdbParams"), nullptr);
}

TEST(LibPq, AFailureSaysWhereItLooked) {
  const std::array<const char*, 2> directories{"/opt/homebrew/opt/libpq/lib", "/usr/local/opt/libpq/lib"};
  auto opened = open_library("libcorvel-no-such-pq.so.5", directories);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().starts_with("PostgreSQL's client library (libcorvel-no-such-pq.so.5) could not be loaded: "))
      << opened.error();
  EXPECT_TRUE(opened.error().ends_with(
      " (looked in the loader's search path, /opt/homebrew/opt/libpq/lib, /usr/local/opt/libpq/lib)"))
      << opened.error();
}

}  // namespace
}  // namespace corvel_dingtalk::sql
