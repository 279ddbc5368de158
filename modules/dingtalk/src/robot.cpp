#include "robot.hpp"

#include <algorithm>
#include <cstdlib>

#include "corvel_core/text.hpp"

namespace corvel_dingtalk {
namespace {

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<std::string, std::string> checked_robot_name(std::string_view name) {
  const bool fits = !name.empty() && name.size() <= MAX_ROBOT_NAME && is_lower_letter(name.front()) &&
                    std::ranges::all_of(name, [](char c) { return is_lower_letter(c) || is_digit(c); });
  if (fits) return std::string(name);
  return std::unexpected(std::string(ROBOT_VARIABLE) + " must name a robot by a short lower-case word (a letter, then up to " +
                         std::to_string(MAX_ROBOT_NAME - 1) + " letters or digits), not " +
                         corvel_core::text::quoted(corvel_core::text::to_valid_utf8(name)));
}

std::expected<std::string, std::string> robot_from_environment() {
  // Set but empty is refused like any other name that is none: a script that meant a robot and
  // lost its name must not act as the unnamed one.
  const char* value = std::getenv(ROBOT_VARIABLE);
  if (value == nullptr) return std::string();
  return checked_robot_name(value);
}

std::string robot_label(std::string_view robot) { return robot.empty() ? "(unnamed)" : std::string(robot); }

std::string robot_file_name(std::string_view base, std::string_view robot) {
  if (robot.empty()) return std::string(base);
  // A hidden file (".card-calls") or one without an extension takes the name at its end.
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(base) + "." + std::string(robot);
  return std::string(base.substr(0, dot)) + "." + std::string(robot) + std::string(base.substr(dot));
}

}  // namespace corvel_dingtalk
