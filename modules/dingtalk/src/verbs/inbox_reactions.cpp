/*
 * Groups the drained messages by robot, then puts a reaction on each through that robot's own API
 * client, all under one journal connection and one deadline. A failure in the settings or the
 * journal gives up the whole batch with one warning; later failures cost one robot's messages or a
 * single one.
 */
#include "verbs/inbox_reactions.hpp"

#include <chrono>
#include <map>
#include <vector>
#include <string>

#include "clock.hpp"
#include "credentials.hpp"
#include "journal/messages.hpp"
#include "standard_output.hpp"

namespace corvel_dingtalk {
namespace {

// How long the reactions of one drain may take in all, and each step of a call.
constexpr auto REACTING_TIME = std::chrono::seconds(10);
constexpr auto REACTION_STEP_TIMEOUT = std::chrono::seconds(5);

}  // namespace

void react_to_picked_up(const std::filesystem::path& journal, const std::vector<ReceivedRef>& messages) {
  const auto none = [](std::size_t count, const std::string& why) {
    warn("inbox --react: no reaction was put on the " + std::to_string(count) + " message(s): " + why);
  };
  auto settings = ReactionSettings::from_environment();
  if (!settings) return none(messages.size(), settings.error());
  if (!settings->used) return;
  auto database = open_messages(journal, JournalAccess::Write);
  if (!database) return none(messages.size(), database.error());
  // Each message's own robot reacts to it, with its own token: with --all-robots they are several.
  std::map<std::string, std::vector<const ReceivedRef*>> by_robot;
  // The pointers stay valid because `messages` outlives the map; its order holds within a robot,
  // while robots go in name order.
  for (const ReceivedRef& message : messages) by_robot[message.robot].push_back(&message);

  const auto deadline = std::chrono::steady_clock::now() + REACTING_TIME;
  // Counts messages not yet tried: of 5, a robot without credentials takes off 2 and one attempt,
  // even a failed one, takes off 1, leaving 2.
  std::size_t left = messages.size();
  for (const auto& [name, received] : by_robot) {
    auto robot = credentials(name);
    if (!robot) {
      none(received.size(), robot.error());
      left -= received.size();
      continue;
    }
    auto options = comms_adapter::dingtalk::ApiOptions::from_environment();
    options.step_timeout = REACTION_STEP_TIMEOUT;
    comms_adapter::dingtalk::Api api(robot->client_id, robot->client_secret, std::move(options));
    Reactions reactions(*database, api, *settings, WhenThrottled::GiveUp);
    for (const ReceivedRef* message : received) {
      // Checked only between messages, so a call under way may run past the deadline; returning
      // also skips the remaining robots.
      if (std::chrono::steady_clock::now() >= deadline) {
        warn("inbox --react: out of time; " + std::to_string(left) + " message(s) got no reaction");
        return;
      }
      if (auto put = reactions.put(*message, now_secs()); !put) warn("inbox --react: " + put.error());
      --left;
    }
  }
}

}  // namespace corvel_dingtalk
