#include "fleet_home.hpp"

#include <cstdlib>

#include "corvel_core/config/home.hpp"

namespace corvel_dingtalk {

std::expected<std::filesystem::path, std::string> fleet_home() {
  if (auto live = corvel_core::config::home_base_live()) return *live;
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".claude";
  return std::unexpected("no $CORVEL_HOME and no $HOME — set one; refusing to guess a fleet home");
}

}  // namespace corvel_dingtalk
