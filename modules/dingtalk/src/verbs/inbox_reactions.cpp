#include "verbs/inbox_reactions.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "clock.hpp"
#include "credentials.hpp"
#include "journal/messages.hpp"

namespace corvel_dingtalk {
namespace {

// How long the reactions of one drain may take in all, and each step of a call.
constexpr auto REACTING_TIME = std::chrono::seconds(10);
constexpr auto REACTION_STEP_TIMEOUT = std::chrono::seconds(5);

void warn(const std::string& text) { std::fprintf(stderr, "corvel-dingtalk: warning: %s\n", text.c_str()); }

}  // namespace

void react_to_picked_up(const std::filesystem::path& journal, const std::vector<ReceivedRef>& messages) {
  const auto none = [&](const std::string& why) {
    warn("inbox --react: no reaction was put on the " + std::to_string(messages.size()) + " message(s): " + why);
  };
  auto settings = ReactionSettings::from_environment();
  if (!settings) return none(settings.error());
  if (!settings->used) return;
  auto robot = credentials();
  if (!robot) return none(robot.error());
  auto database = open_messages(journal, JournalAccess::Write);
  if (!database) return none(database.error());
  auto options = comms_adapter::dingtalk::ApiOptions::from_environment();
  options.step_timeout = REACTION_STEP_TIMEOUT;
  comms_adapter::dingtalk::Api api(robot->client_id, robot->client_secret, std::move(options));
  Reactions reactions(*database, api, std::move(*settings), WhenThrottled::GiveUp);

  const auto deadline = std::chrono::steady_clock::now() + REACTING_TIME;
  for (std::size_t done = 0; done < messages.size(); ++done) {
    if (std::chrono::steady_clock::now() >= deadline) {
      warn("inbox --react: out of time; " + std::to_string(messages.size() - done) + " message(s) got no reaction");
      return;
    }
    if (auto put = reactions.put(messages[done], now_secs()); !put) warn("inbox --react: " + put.error());
  }
}

}  // namespace corvel_dingtalk
