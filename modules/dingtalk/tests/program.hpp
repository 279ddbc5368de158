#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvel_test/process.hpp"
#include "corvel_test/temp_dir.hpp"

namespace corvel_dingtalk_test {

// A throw-away world for one run of the real program: its own HOME, its own fleet home, and an
// environment that holds nothing else unless a test adds it.
struct Program {
  corvel_test::TempDir root;
  std::filesystem::path home = root / "home";
  std::filesystem::path fleet = root / "fleet";
  std::map<std::string, std::string> env{{"HOME", home.string()},
                                         {"CORVEL_HOME", fleet.string()},
                                         {"PATH", "/usr/bin:/bin"}};

  Program() { std::filesystem::create_directories(home); }

  corvel_test::Invocation invocation(std::vector<std::string> args) const {
    return {corvel_test::built_program("corvel-dingtalk"), std::move(args), env, std::nullopt};
  }
  corvel_test::Outcome run(std::vector<std::string> args) const { return corvel_test::run(invocation(std::move(args))); }

  std::filesystem::path allowlist_file() const { return fleet / "config" / "dingtalk-allow.json"; }
  std::filesystem::path journal_file() const { return fleet / "var" / "dingtalk" / "messages.db"; }
};

}  // namespace corvel_dingtalk_test
