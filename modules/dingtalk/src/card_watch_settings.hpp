#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <string>

// What the writers of streamed cards and the listeners agree on, each reading it from its own
// environment (so a fleet sets them alike):
//   CORVEL_DINGTALK_CARD_STOP_ACTION  the action id of the AI card's stop button ("stop"); a tap
//                                     on it by someone allowed ends the stream
//   CORVEL_DINGTALK_CARD_SILENCE      seconds without a word from a card's writer after which a
//                                     listener takes the writer for gone and finishes the card
//                                     (30; 3 to 3600). A writer speaks at least three times in it.
namespace corvel_dingtalk {

struct CardWatchSettings {
  std::string stop_action = "stop";
  std::chrono::seconds silence{30};

  // Error: a silence that is not a whole number of seconds in range, naming the variable.
  static std::expected<CardWatchSettings, std::string> from_environment();

  // How often a writer speaks when it has nothing new to show.
  std::chrono::seconds word_interval() const { return std::max(std::chrono::seconds(1), silence / 3); }
};

}  // namespace corvel_dingtalk
