#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/reactions.hpp"
#include "journal/database.hpp"
#include "reaction_settings.hpp"

// What `inbox --react`, `reply`, `react` and the listeners share: the robot's reaction on a
// received message, put and taken back through the robot's API client and journaled
// (journal/reactions). A put is journaled before its call, so a put whose answer is lost is
// still taken back in time; a take-back is marked in the journal before its call, and only the
// one that marked it makes the call, so none is taken back twice whoever tries at once.
namespace corvel_dingtalk {

// A received message as the journal holds it, enough to react to it.
struct ReceivedRef {
  std::string platform_id;
  std::string from_id;
  bool is_group = false;
  std::string robot{};  // the robot that received it; empty: the unnamed one
};

// What a call that failed did: nothing (DingTalk refused it, or throttled the app), or what
// nobody knows (no answer came, or a server error).
enum class CallFailure { Refused, Throttled, Unanswered };

// Whether a call DingTalk throttles is made again (a person's `react` waits, as a send does), or
// given up at once (the calls made beside a drain, a reply or a listener's work).
enum class WhenThrottled { TryAgain, GiveUp };

class Reactions {
 public:
  Reactions(sql::Database& journal, comms_adapter::dingtalk::Api& api, ReactionSettings settings,
            WhenThrottled throttled)
      : journal_(journal), api_(api), settings_(std::move(settings)), throttled_(throttled) {}

  const ReactionSettings& settings() const { return settings_; }

  // Puts the reaction on `message` at `now`. The error is one line naming the message.
  std::expected<void, std::string> put(const ReceivedRef& message, std::int64_t now);

  // Takes back every reaction still on the message `platform_id`, as `by`; how many it took
  // back. The error is one line; the reactions whose call went unanswered stay on for the
  // listeners.
  std::expected<std::size_t, std::string> take_back(std::string_view platform_id, std::int64_t now,
                                                    std::string_view by);

  // The same for at most `limit` reactions put more than the settings' maximum age before `now`,
  // the oldest first, on any message the robot `robot` received ("" the unnamed one).
  std::expected<std::size_t, std::string> take_back_overdue(std::int64_t now, std::int64_t limit,
                                                            std::string_view by, std::string_view robot);

 private:
  // One call; the failure's text and what it leaves.
  std::expected<void, std::pair<CallFailure, std::string>> call(
      const std::string& path, const comms_adapter::dingtalk::MessageReaction& reaction);
  // Takes back the claimed reactions, in order; the first failure's line. After a throttling
  // answer the rest are not tried: they are given back, on again.
  std::expected<std::size_t, std::string> take_back_each(
      std::expected<std::vector<comms_adapter::dingtalk::MessageReaction>, std::string> claimed);

  sql::Database& journal_;
  comms_adapter::dingtalk::Api& api_;
  ReactionSettings settings_;
  WhenThrottled throttled_;
};

}  // namespace corvel_dingtalk
