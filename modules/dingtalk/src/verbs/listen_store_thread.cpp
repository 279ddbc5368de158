#include "verbs/listen_store_thread.hpp"

#include "logging.hpp"

namespace corvel_dingtalk {

StoreThread::StoreThread(Recorder& recorder, std::chrono::milliseconds retry_interval)
    : recorder_(recorder), retry_interval_(retry_interval), thread_([this] { run(); }) {}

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
    poked_ = true;
  }
  poked_or_stopping_.notify_one();
}

void StoreThread::run() {
  auto next_store = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      poked_or_stopping_.wait(lock, [this] { return poked_ || stopping_; });
      if (stopping_) return;
      poked_ = false;
    }
    if (std::chrono::steady_clock::now() < next_store) continue;
    if (auto stored = recorder_.store(); !stored) {
      log().error("store failed: {} ({} message(s) held)", stored.error(), recorder_.held());
      next_store = std::chrono::steady_clock::now() + retry_interval_;
    }
  }
}

}  // namespace corvel_dingtalk
