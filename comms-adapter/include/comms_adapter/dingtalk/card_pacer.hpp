#pragma once

// When the streaming calls of one card may go. DingTalk throttles an app that updates cards too
// often (HTTP 403), so a card gets at most one call in flight and at most three a second, and a
// throttled call is followed by a pause that doubles up to MAX_BACKOFF. A writer faster than that
// is coalesced: only the newest text is sent, and since every call carries the whole text so far,
// nothing is lost. Pure: fed with times, so its rules are tested without a network or a clock.

#include <chrono>
#include <cstdint>
#include <optional>

namespace comms_adapter::dingtalk {

class CardPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Calls start at least this far apart: three a second.
  static constexpr std::chrono::milliseconds MIN_INTERVAL{334};
  static constexpr std::chrono::milliseconds FIRST_BACKOFF{500};
  static constexpr std::chrono::milliseconds MAX_BACKOFF{8000};

  enum class Answer { Accepted, Throttled };

  // The writer has produced text version `version` (versions only grow).
  void wrote(std::uint64_t version);
  // When the next call may start: nothing while a call is in flight or everything written has
  // been accepted; otherwise a time that may already have passed.
  std::optional<Clock::time_point> next_call() const;
  // A call carrying version `version` starts at `now`.
  void started(Clock::time_point now, std::uint64_t version);
  // The call in flight was answered at `now`. A throttled call leaves its text unsent, so the
  // next call, after the pause, carries the newest text.
  void answered(Clock::time_point now, Answer answer);

  std::uint64_t accepted_version() const { return accepted_; }

 private:
  std::uint64_t written_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t in_flight_version_ = 0;
  bool in_flight_ = false;
  std::optional<Clock::time_point> last_start_;
  Clock::duration backoff_{0};
  std::optional<Clock::time_point> paused_until_;
};

}  // namespace comms_adapter::dingtalk
