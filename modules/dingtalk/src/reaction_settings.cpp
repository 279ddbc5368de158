#include "reaction_settings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "comms_adapter/dingtalk/reactions.hpp"
#include "args.hpp"

namespace corvel_dingtalk {
namespace {

constexpr std::int64_t MAX_AGE_LIMIT = 7 * 24 * 60 * 60;

std::optional<std::string_view> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// A path on the OpenAPI base: "/" and then only the characters of a plain path, so that a setting
// can never carry a query, a fragment or a step up.
bool plain_path(std::string_view path) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
           c == '_' || c == '.';
  };
  return path.starts_with('/') && std::ranges::all_of(path, allowed) && path.find("..") == std::string_view::npos &&
         path.find("//") == std::string_view::npos;
}

std::expected<std::string, std::string> path_setting(const char* name, std::string_view fallback) {
  const auto value = setting(name);
  if (!value) return std::string(fallback);
  if (!plain_path(*value)) {
    return std::unexpected(std::string(name) + " must be a path such as " + std::string(fallback) +
                           " (letters, digits, '/', '-', '_' and '.')");
  }
  return std::string(*value);
}

}  // namespace

std::expected<ReactionSettings, std::string> ReactionSettings::from_environment() {
  ReactionSettings settings;
  if (const auto used = setting("CORVEL_DINGTALK_REACTIONS")) {
    if (*used != "on" && *used != "off") return std::unexpected("CORVEL_DINGTALK_REACTIONS must be on or off");
    settings.used = *used == "on";
  }
  settings.name = setting("CORVEL_DINGTALK_REACTION_NAME").value_or(comms_adapter::dingtalk::THINKING_REACTION);
  auto put = path_setting("CORVEL_DINGTALK_REACTION_PUT_PATH", comms_adapter::dingtalk::REACTION_PUT_PATH);
  if (!put) return std::unexpected(std::move(put.error()));
  auto take = path_setting("CORVEL_DINGTALK_REACTION_TAKE_PATH", comms_adapter::dingtalk::REACTION_TAKE_PATH);
  if (!take) return std::unexpected(std::move(take.error()));
  settings.put_path = std::move(*put);
  settings.take_path = std::move(*take);
  if (const auto age = setting("CORVEL_DINGTALK_REACTION_MAX_AGE_S")) {
    const auto seconds = whole_number(*age, 0, MAX_AGE_LIMIT);
    if (!seconds) {
      return std::unexpected("CORVEL_DINGTALK_REACTION_MAX_AGE_S must be a whole number of seconds from 0 to " +
                             std::to_string(MAX_AGE_LIMIT));
    }
    settings.max_age = std::chrono::seconds(*seconds);
  }
  return settings;
}

}  // namespace corvel_dingtalk
