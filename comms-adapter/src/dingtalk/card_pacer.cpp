#include "comms_adapter/dingtalk/card_pacer.hpp"

#include <algorithm>

namespace comms_adapter::dingtalk {

void CardPacer::wrote(std::uint64_t version) { written_ = std::max(written_, version); }

std::optional<CardPacer::Clock::time_point> CardPacer::next_call() const {
  if (in_flight_ || written_ <= accepted_) return std::nullopt;
  Clock::time_point at{};
  if (last_start_) at = *last_start_ + MIN_INTERVAL;
  if (paused_until_) at = std::max(at, *paused_until_);
  return at;
}

void CardPacer::started(Clock::time_point now, std::uint64_t version) {
  in_flight_ = true;
  in_flight_version_ = version;
  last_start_ = now;
}

void CardPacer::answered(Clock::time_point now, Answer answer) {
  in_flight_ = false;
  if (answer == Answer::Accepted) {
    accepted_ = std::max(accepted_, in_flight_version_);
    backoff_ = Clock::duration{0};
    paused_until_.reset();
    return;
  }
  backoff_ = backoff_ == Clock::duration{0} ? Clock::duration(FIRST_BACKOFF)
                                            : std::min<Clock::duration>(backoff_ * 2, MAX_BACKOFF);
  paused_until_ = now + backoff_;
}

}  // namespace comms_adapter::dingtalk
