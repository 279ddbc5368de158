/*
 * Checks how the base directory follows from CORVEL_HOME, HOME and the .corvel directory. The
 * first test feeds home_base a table of plain values and needs no disk. The second builds real
 * directories, files and links under a temporary directory and compares the live and the init
 * lookup in the same environment. The last one checks EnvGuard itself, on which the second relies.
 */
#include "corvel_core/config/home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "corvel_test/temp_dir.hpp"
#include "env_guard.hpp"

namespace {

namespace fs = std::filesystem;
using corvel_core::config::home_base;
using corvel_core::config::home_base_for_init;
using corvel_core::config::home_base_live;
using corvel_core_test::EnvGuard;

using Opt = std::optional<std::string>;

TEST(HomeBase, DecisionTable) {
  struct Case {
    const char* label;
    Opt corvel_home;
    Opt home;
    // Takes the place of the directory probe, so a row can claim a .corvel that does not exist on
    // disk.
    bool corvel_dir;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"CORVEL_HOME wins", "/srv/fleet", "/home/u", true, fs::path("/srv/fleet")},
      {"CORVEL_HOME need not exist", "/nowhere/fleet", "/home/u", false, fs::path("/nowhere/fleet")},
      {"CORVEL_HOME without HOME", "/srv/fleet", std::nullopt, false, fs::path("/srv/fleet")},
      {"relative CORVEL_HOME", "fleet", std::nullopt, false, fs::path("fleet")},
      {"empty CORVEL_HOME is unset", "", "/home/u", true, fs::path("/home/u/.corvel")},
      {"empty CORVEL_HOME, no .corvel", "", "/home/u", false, std::nullopt},
      {"HOME with .corvel", std::nullopt, "/home/u", true, fs::path("/home/u/.corvel")},
      {"HOME without .corvel", std::nullopt, "/home/u", false, std::nullopt},
      {"empty HOME is used as it is", std::nullopt, "", true, fs::path(".corvel")},
      {"nothing set", std::nullopt, std::nullopt, false, std::nullopt},
      {"flag without HOME", std::nullopt, std::nullopt, true, std::nullopt},
  };
  // The label is printed when a row fails; the loop alone would not show which row it was.
  for (const Case& c : cases) {
    EXPECT_EQ(home_base(c.corvel_home, c.home, c.corvel_dir), c.expected) << c.label;
  }
}

TEST(HomeBaseLive, FromTheEnvironment) {
  corvel_test::TempDir tmp;
  const fs::path with_dir = tmp / "with-dir";
  const fs::path with_file = tmp / "with-file";
  const fs::path with_link = tmp / "with-link";
  const fs::path with_dangling = tmp / "with-dangling";
  const fs::path without = tmp / "without";
  fs::create_directories(with_dir / ".corvel");
  corvel_test::write_file(with_file / ".corvel", "not a directory");
  fs::create_directories(with_link);
  // The target is the real .corvel made above, so the lookup must follow the link to see a
  // directory.
  fs::create_directory_symlink(with_dir / ".corvel", with_link / ".corvel");
  fs::create_directories(with_dangling);
  // The target is never created, so following this link finds nothing and the live lookup gives
  // none.
  fs::create_directory_symlink(tmp / "gone", with_dangling / ".corvel");
  fs::create_directories(without);

  struct Case {
    const char* label;
    Opt corvel_home;
    Opt home;
    // The two results differ where HOME is used and .corvel is not a directory: live is then none,
    // while for_init is the path all the same.
    std::optional<fs::path> live;
    std::optional<fs::path> for_init;
  };
  const Case cases[] = {
      {"CORVEL_HOME set", (tmp / "fleet").string(), without.string(), tmp / "fleet", tmp / "fleet"},
      {"CORVEL_HOME missing dir", (tmp / "nope").string(), std::nullopt, tmp / "nope", tmp / "nope"},
      {"empty CORVEL_HOME, .corvel directory", "", with_dir.string(), with_dir / ".corvel",
       with_dir / ".corvel"},
      {"unset CORVEL_HOME, .corvel directory", std::nullopt, with_dir.string(), with_dir / ".corvel",
       with_dir / ".corvel"},
      {".corvel is a regular file", std::nullopt, with_file.string(), std::nullopt,
       with_file / ".corvel"},
      {".corvel is a link to a directory", std::nullopt, with_link.string(), with_link / ".corvel",
       with_link / ".corvel"},
      {".corvel is a dangling link", std::nullopt, with_dangling.string(), std::nullopt,
       with_dangling / ".corvel"},
      {"no .corvel", std::nullopt, without.string(), std::nullopt, without / ".corvel"},
      {"neither variable", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty CORVEL_HOME, no HOME", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // One guard per row undoes its changes before the next row starts. assign unsets a variable
    // for an empty optional, so no row sees what the test process inherited.
    EnvGuard env;
    env.assign("CORVEL_HOME", c.corvel_home);
    env.assign("HOME", c.home);
    EXPECT_EQ(home_base_live(), c.live) << c.label;
    EXPECT_EQ(home_base_for_init(), c.for_init) << c.label;
  }
}

TEST(HomeBaseLive, EnvironmentIsRestored) {
  // Kept as an optional, so a variable that was unset before must be unset again afterwards, not
  // merely empty.
  const auto before_home = corvel_core_test::env_value("HOME");
  const auto before_corvel = corvel_core_test::env_value("CORVEL_HOME");
  {
    // The inner block ends the guard's life, so the checks after it see the environment its
    // destructor left.
    EnvGuard env;
    env.set("HOME", "/changed");
    env.set("CORVEL_HOME", "/changed/too");
  }
  EXPECT_EQ(corvel_core_test::env_value("HOME"), before_home);
  EXPECT_EQ(corvel_core_test::env_value("CORVEL_HOME"), before_corvel);
}

}  // namespace
