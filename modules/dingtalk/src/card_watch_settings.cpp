#include "card_watch_settings.hpp"
#include "args.hpp"

#include <cstdlib>

namespace corvel_dingtalk {
namespace {

constexpr const char* STOP_ACTION_VARIABLE = "CORVEL_DINGTALK_CARD_STOP_ACTION";
constexpr const char* SILENCE_VARIABLE = "CORVEL_DINGTALK_CARD_SILENCE";
constexpr std::int64_t SHORTEST_SILENCE = 3;
constexpr std::int64_t LONGEST_SILENCE = 3600;

}  // namespace

std::expected<CardWatchSettings, std::string> CardWatchSettings::from_environment() {
  CardWatchSettings settings;
  if (const char* action = std::getenv(STOP_ACTION_VARIABLE); action != nullptr && *action != '\0') {
    settings.stop_action = action;
  }
  if (const char* text = std::getenv(SILENCE_VARIABLE); text != nullptr && *text != '\0') {
    const auto seconds = whole_number(text, SHORTEST_SILENCE, LONGEST_SILENCE);
    if (!seconds) {
      return std::unexpected(std::string(SILENCE_VARIABLE) + " must be a whole number of seconds from " +
                             std::to_string(SHORTEST_SILENCE) + " to " + std::to_string(LONGEST_SILENCE));
    }
    settings.silence = std::chrono::seconds(*seconds);
  }
  return settings;
}

}  // namespace corvel_dingtalk
