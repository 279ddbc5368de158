#include "verbs/listen_store_thread.hpp"

#include <utility>

#include "logging.hpp"

namespace corvel_dingtalk {

StoreThread::StoreThread(Recorder& recorder, Intervals intervals, std::function<void()> refill,
                         std::function<void()> after_store)
    : recorder_(recorder),
      intervals_(intervals),
      refill_(std::move(refill)),
      after_store_(std::move(after_store)),
      thread_([this] { run(); }) {}

StoreThread::~StoreThread() { stop(); }

void StoreThread::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  poked_or_stopping_.notify_one();
  thread_.join();
}

void StoreThread::arrived() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    refill_();
    if (poked_) return;  // a store is already due: what arrived goes with it
    poked_ = true;
  }
  poked_or_stopping_.notify_one();
}

void StoreThread::run() {
  using Clock = std::chrono::steady_clock;
  auto next_store = Clock::now();
  // Until when another writer's lock goes unsaid, while stores keep meeting it.
  constexpr auto NO_LOCK_UNSAID = Clock::time_point::max();
  auto unsaid_until = NO_LOCK_UNSAID;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      poked_or_stopping_.wait(lock, [this] { return poked_ || stopping_; });
      if (Clock::now() < next_store) poked_or_stopping_.wait_until(lock, next_store, [this] { return stopping_; });
      if (stopping_) return;
      poked_ = false;
    }
    auto stored = recorder_.store();
    // A store that only met another writer's lock waited for it already, in the store (the busy
    // timeout, the lock timeout): the next begins at once, and so the two writers take turns.
    // Anything else (a full disk, a database gone) is worth a pause before the next try.
    const bool contended = !stored && recorder_.contended();
    const auto now = Clock::now();
    next_store = now + (stored ? intervals_.gather : contended ? Clock::duration::zero() : intervals_.retry);
    // A lock held for a moment is not worth a line; one held past the retry interval is said, once
    // an interval, as any failure is.
    if (!contended) {
      unsaid_until = NO_LOCK_UNSAID;
    } else if (unsaid_until == NO_LOCK_UNSAID) {
      unsaid_until = now + intervals_.retry;
    }
    if (!stored && (!contended || now >= unsaid_until)) {
      log().error("store failed: {} ({} message(s) held)", stored.error(), recorder_.held());
      if (contended) unsaid_until = now + intervals_.retry;
    } else if (contended) {
      log().debug("store met another writer's lock: {}; trying again ({} message(s) held)", stored.error(),
                  recorder_.held());
    }
    // A store's transaction takes messages for a bounded time: the rest of a backlog goes next,
    // at once.
    if (stored && recorder_.backlogged()) next_store = Clock::now();
    if (after_store_) after_store_();
    std::lock_guard lock(mutex_);
    // What the inbox kept while the hold was full comes in now that the store made room.
    refill_();
    if (recorder_.held() > 0) poked_ = true;
  }
}

}  // namespace corvel_dingtalk
