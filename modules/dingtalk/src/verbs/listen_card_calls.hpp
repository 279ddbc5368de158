#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "comms_adapter/dingtalk/api.hpp"

// The calls a listener makes to DingTalk's card API (showing a decision on a question card,
// finishing the card of a writer that is gone), on a thread of their own: the store thread, which
// acknowledges what it committed, never waits for DingTalk. The queue is bounded: a job that
// finds it full is dropped with a logged line, never waited for.
namespace corvel_dingtalk {

class CardCalls {
 public:
  using Job = std::function<void(comms_adapter::dingtalk::Api& api)>;

  static constexpr std::size_t QUEUE_CAPACITY = 256;
  static constexpr std::chrono::seconds STOP_DRAIN{5};

  explicit CardCalls(std::unique_ptr<comms_adapter::dingtalk::Api> api, std::size_t capacity = QUEUE_CAPACITY);
  // Ends the thread once the queue is done, or after the job under way once STOP_DRAIN has
  // passed; what is still queued then is dropped, with a logged line.
  ~CardCalls();
  CardCalls(const CardCalls&) = delete;
  CardCalls& operator=(const CardCalls&) = delete;

  // Queues `job`, named `what` in the line that says it was dropped. Any thread; false when full
  // or stopping.
  bool post(std::string what, Job job);

 private:
  void run();

  std::unique_ptr<comms_adapter::dingtalk::Api> api_;  // used on the thread alone
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable queued_or_stopping_;
  std::deque<std::pair<std::string, Job>> queue_;  // guarded by mutex_
  bool stopping_ = false;                          // guarded by mutex_
  std::chrono::steady_clock::time_point drain_until_;  // guarded by mutex_
  std::thread thread_;                             // last: starts once everything above exists
};

}  // namespace corvel_dingtalk
