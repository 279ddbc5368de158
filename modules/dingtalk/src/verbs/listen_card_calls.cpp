/*
 * Runs the posted jobs one at a time, in order, on a single thread. post() and the destructor
 * change the queue and the stop flag under the mutex, then wake that thread. run() moves a job out
 * under the lock but calls it unlocked, so a slow call holds up no poster.
 */
#include "verbs/listen_card_calls.hpp"

#include <utility>

#include "logging.hpp"

namespace corvel_dingtalk {

CardCalls::CardCalls(std::unique_ptr<comms_adapter::dingtalk::Api> api, std::size_t capacity)
    : api_(std::move(api)), capacity_(capacity), thread_([this] { run(); }) {}

CardCalls::~CardCalls() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Set under the same lock as stopping_, because run() reads it once it sees the flag.
    drain_until_ = std::chrono::steady_clock::now() + STOP_DRAIN;
  }
  queued_or_stopping_.notify_one();
  thread_.join();
  // Needs no lock: the thread has been joined.
  if (!queue_.empty()) log().warn("{} card call(s) dropped: the listener stops", queue_.size());
}

bool CardCalls::post(std::string what, Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (queue_.size() >= capacity_) {
      log().warn("card call dropped ({}): {} calls wait already", what, queue_.size());
      return false;
    }
    queue_.emplace_back(std::move(what), std::move(job));
  }
  queued_or_stopping_.notify_one();
  return true;
}

void CardCalls::run() {
  for (;;) {
    std::pair<std::string, Job> next;
    {
      std::unique_lock lock(mutex_);
      queued_or_stopping_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // On the way out, what is queued still goes (a decision to show) while the time allows.
      if (queue_.empty() || (stopping_ && std::chrono::steady_clock::now() >= drain_until_)) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next.second(*api_);
  }
}

}  // namespace corvel_dingtalk
