// The pacing of one card's streaming calls, fed with times: no clock, no network.

#include "comms_adapter/dingtalk/card_pacer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace comms_adapter::dingtalk {
namespace {

using namespace std::chrono_literals;
using Clock = CardPacer::Clock;

// A writer producing a new version every `write_every` for `writing`, against a card whose calls
// take `call_takes` and are answered as `answers` says (Accepted once it runs out). Gives the
// start time of every call, and the pacer at the end.
struct PacedRun {
  std::vector<Clock::time_point> calls;
  std::vector<std::uint64_t> versions;
  CardPacer pacer;
};

PacedRun simulate(Clock::duration write_every, Clock::duration writing, Clock::duration call_takes,
             std::vector<CardPacer::Answer> answers = {}) {
  PacedRun run;
  const Clock::time_point start{};
  std::uint64_t version = 0;
  bool in_flight = false;
  Clock::time_point answer_at{};
  std::size_t answered = 0;
  for (Clock::time_point now = start; now <= start + writing + 20s; now += 1ms) {
    if (now < start + writing && (now - start) % write_every == Clock::duration{0}) run.pacer.wrote(++version);
    if (auto next = run.pacer.next_call(); next && *next <= now) {
      run.pacer.started(now, version);
      run.calls.push_back(now);
      run.versions.push_back(version);
      answer_at = now + call_takes;
      in_flight = true;
    }
    if (in_flight && now >= answer_at) {
      run.pacer.answered(now, answered < answers.size() ? answers[answered] : CardPacer::Answer::Accepted);
      ++answered;
      in_flight = false;
    }

  }
  return run;
}

TEST(CardPacer, AFastWriterIsCoalescedToThreeCallsASecondAndEndsAccepted) {
  // 1,000 versions a second for 3 seconds, answered at once.
  const PacedRun run = simulate(1ms, 3s, 0ms);
  EXPECT_LE(run.calls.size(), 10u);
  EXPECT_GE(run.calls.size(), 9u);
  for (std::size_t i = 1; i < run.calls.size(); ++i) EXPECT_GE(run.calls[i] - run.calls[i - 1], CardPacer::MIN_INTERVAL);
  EXPECT_EQ(run.pacer.accepted_version(), 3000u);
  EXPECT_EQ(run.pacer.next_call(), std::nullopt);
}

TEST(CardPacer, OneCallInFlightAtATime) {
  // Each call takes a second: the next starts only after its answer.
  const PacedRun run = simulate(10ms, 3s, 1s);
  for (std::size_t i = 1; i < run.calls.size(); ++i) EXPECT_GE(run.calls[i] - run.calls[i - 1], 1s);
  EXPECT_EQ(run.pacer.accepted_version(), 300u);
}

TEST(CardPacer, ThrottlingBacksOffDoublingAndRetriesWithTheNewestText) {
  using enum CardPacer::Answer;
  const PacedRun run = simulate(10ms, 6s, 0ms, {Throttled, Throttled, Throttled, Accepted, Throttled});
  ASSERT_GE(run.calls.size(), 6u);
  EXPECT_EQ(run.calls[1] - run.calls[0], 500ms);
  EXPECT_EQ(run.calls[2] - run.calls[1], 1000ms);
  EXPECT_EQ(run.calls[3] - run.calls[2], 2000ms);
  // After an accepted call the pause starts again from the first step.
  EXPECT_EQ(run.calls[5] - run.calls[4], 500ms);
  // Each retry carries what was newest when it went; nothing written is left unsent.
  for (std::size_t i = 1; i < run.versions.size(); ++i) EXPECT_GE(run.versions[i], run.versions[i - 1]);
  EXPECT_EQ(run.pacer.accepted_version(), 600u);
}

TEST(CardPacer, TheBackOffStopsGrowingAtItsBound) {
  CardPacer pacer;
  Clock::time_point now{};
  pacer.wrote(1);
  for (int i = 0; i < 10; ++i) {
    pacer.started(now, 1);
    pacer.answered(now, CardPacer::Answer::Throttled);
    now = *pacer.next_call();
  }
  pacer.started(now, 1);
  pacer.answered(now, CardPacer::Answer::Throttled);
  EXPECT_EQ(*pacer.next_call() - now, CardPacer::MAX_BACKOFF);
}

}  // namespace
}  // namespace comms_adapter::dingtalk
