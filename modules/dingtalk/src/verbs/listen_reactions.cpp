/*
 * Takes back overdue reactions in rounds: run() sweeps, then waits for the interval or a stop. A
 * round opens the journal if none is held, then goes on until its calls are used up, nothing is
 * overdue, a stop comes or a call fails. An error ends only that round.
 */
#include "verbs/listen_reactions.hpp"

#include <utility>

#include "clock.hpp"
#include "logging.hpp"
#include "verbs/listen_deadlines.hpp"
#include "verbs/reacting.hpp"

namespace corvel_dingtalk {
namespace {

// 30 a minute, every 10 s: 30 * 10 / 60 = 5 calls a round. Dividing first would truncate 10 / 60
// to 0.
constexpr int CALLS_PER_ROUND = SWEEP_CALLS_PER_MINUTE * static_cast<int>(SWEEP_INTERVAL.count()) / 60;
static_assert(CALLS_PER_ROUND >= 1);

}  // namespace

ReactionSweeper::ReactionSweeper(JournalOpener open_journal, std::unique_ptr<comms_adapter::dingtalk::Api> api,
                                 ReactionSettings settings, std::string by, std::string robot)
    : open_journal_(std::move(open_journal)),
      api_(std::move(api)),
      settings_(std::move(settings)),
      by_(std::move(by)),
      robot_(std::move(robot)),
      thread_([this] { run(); }) {}

ReactionSweeper::~ReactionSweeper() {
  stop();
  thread_.join();
}

void ReactionSweeper::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_one();
}

void ReactionSweeper::run() {
  for (;;) {
    sweep();
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so a stop that came during sweep() ends the thread
    // without a pause.
    if (stopping_changed_.wait_for(lock, SWEEP_INTERVAL, [this] { return stopping_; })) return;
  }
}

void ReactionSweeper::sweep() {
  if (!journal_) {
    auto opened = open_journal_();
    if (!opened) {
      log().warn("old reactions wait: {}", opened.error());
      return;
    }
    journal_.emplace(std::move(*opened));
  }
  Reactions reactions(*journal_, *api_, settings_, WhenThrottled::GiveUp);
  // A reaction at a time, so that a stop waits for one call at most.
  for (int call = 0; call < CALLS_PER_ROUND; ++call) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // Renewed for each reaction, so time spent on the one before does not count against it.
    journal_->bound_waits_by(std::chrono::steady_clock::now() + HELPER_JOURNAL_PATIENCE);
    auto taken = reactions.take_back_overdue(now_secs(), 1, by_, robot_);
    if (!taken) {
      log().warn("an old reaction: {}", taken.error());
      return;
    }
    if (*taken == 0) return;
  }
}

}  // namespace corvel_dingtalk
