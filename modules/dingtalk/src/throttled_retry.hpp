#pragma once

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "comms_adapter/dingtalk/cards.hpp"

namespace corvel_dingtalk {

// How often a throttled call is made in all, and the first pause (doubling): 0.5 + 1 + 2 + 4 s.
inline constexpr int THROTTLED_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds FIRST_THROTTLED_PAUSE{500};

// `call`, made again while DingTalk answers that it throttles the app (a 429, or a "QpsLimit"
// code), which means it did nothing; each wait is said on standard error. Any other failure is
// given back at once: a server error or a lost answer may have been done.
template <class Call>
auto retried_while_throttled(std::string_view what, Call&& call) -> decltype(call()) {
  auto pause = FIRST_THROTTLED_PAUSE;
  for (int attempt = 1;; ++attempt) {
    auto result = call();
    if (result || attempt == THROTTLED_ATTEMPTS || !comms_adapter::dingtalk::is_throttled(result.error())) {
      return result;
    }
    std::fprintf(stderr, "corvel-dingtalk: DingTalk is throttling the robot; %.*s again in %.1f s (attempt %d of %d)\n",
                 static_cast<int>(what.size()), what.data(), std::chrono::duration<double>(pause).count(), attempt + 1,
                 THROTTLED_ATTEMPTS);
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

}  // namespace corvel_dingtalk
