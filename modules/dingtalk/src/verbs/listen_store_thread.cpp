#include "verbs/listen_store_thread.hpp"

#include "logging.hpp"

namespace corvel_dingtalk {

StoreThread::StoreThread(Recorder& recorder, Intervals intervals)
    : recorder_(recorder), intervals_(intervals), thread_([this] { run(); }) {}

StoreThread::~StoreThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  poked_or_stopping_.notify_one();
  thread_.join();
}

void StoreThread::poke() {
  {
    std::lock_guard lock(mutex_);
    if (poked_) return;  // a store is already due: what arrived since goes with it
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
      poked_or_stopping_.wait_until(lock, next_store, [this] { return stopping_; });
      if (stopping_) return;
      poked_ = false;
    }
    auto stored = recorder_.store();
    next_store = Clock::now() + (stored ? intervals_.gather : intervals_.retry);
    if (!stored) log().error("store failed: {} ({} message(s) held)", stored.error(), recorder_.held());
    if (stored && recorder_.held() > 0) {
      // A store's transaction takes messages for a bounded time: the rest of a backlog goes next,
      // without waiting for a poke.
      if (recorder_.backlogged()) next_store = Clock::now();
      std::lock_guard lock(mutex_);
      poked_ = true;
    }
  }
}

}  // namespace corvel_dingtalk
