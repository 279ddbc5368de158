#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace corvel_dingtalk {

// DingTalk limits how often one app may call the card API, whichever card a call is for, so the
// fleet's concurrent `send --stream` runs share one budget: FLEET_CARD_CALLS_PER_SECOND calls a
// second, spaced evenly. The budget is a small file under the fleet's var directory holding the
// time (milliseconds since the epoch) from which the next call is free; a run reserves its call
// under an advisory lock on that file and then waits for its turn; every card call of a run takes
// one (the delivery, the status changes, the streaming). The lock is waited for at most LOCK_WAIT;
// a turn at most MAX_TURN_WAIT, room for the calls of hundreds of concurrent answers, after which
// the call goes anyway (DingTalk's throttling answer, which the caller backs off from, is then
// the last word).
inline constexpr unsigned FLEET_CARD_CALLS_PER_SECOND = 10;

class CardCallBudget {
 public:
  static constexpr std::chrono::milliseconds LOCK_WAIT{200};
  static constexpr std::chrono::milliseconds MAX_TURN_WAIT{30000};

  explicit CardCallBudget(std::filesystem::path file) : file_(std::move(file)) {}

  // Reserves the next call; gives how long to wait before making it.
  std::chrono::milliseconds reserve() const;

 private:
  std::filesystem::path file_;
};

// A reservation at `now_ms` against a budget whose next call is free at `free_ms`: the wait, and
// when the call after it is free. A `free_ms` beyond any wait this budget can build up (a clock
// set back) counts as now.
struct Turn {
  std::int64_t wait_ms;
  std::int64_t next_free_ms;
};
Turn take_turn(std::int64_t free_ms, std::int64_t now_ms);

}  // namespace corvel_dingtalk
