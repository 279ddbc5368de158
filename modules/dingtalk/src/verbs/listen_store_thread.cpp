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
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      poked_or_stopping_.wait(lock, [this] { return poked_ || stopping_; });
      if (Clock::now() < next_store) poked_or_stopping_.wait_until(lock, next_store, [this] { return stopping_; });
      if (stopping_) return;
      poked_ = false;
    }
    auto stored = recorder_.store();
    next_store = Clock::now() + (stored ? intervals_.gather : intervals_.retry);
    if (!stored) log().error("store failed: {} ({} message(s) held)", stored.error(), recorder_.held());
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
