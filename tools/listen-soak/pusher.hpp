#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sandbox_process.hpp"

namespace listen_soak {

// Pushes robot text messages through the sandbox at a steady rate on a thread of its own, so that
// faults, restarts and stops all land in the middle of traffic. Each message has a msgId of its
// own: "{prefix}-{n}".
class Pusher {
 public:
  Pusher(const dingtalk_sandbox::testing::SandboxProcess& sandbox, double rate, std::string prefix);
  // Stops pushing and joins the thread.
  ~Pusher() { stop(); }
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  void stop();
  // Pushes `count` messages back to back from the calling thread, next to the steady ones: a
  // burst that overlaps whatever the caller does meanwhile (a stop, a fault).
  void burst(unsigned count);
  std::uint64_t pushed() const { return pushed_; }
  // Pushes that reached a connected client (the sandbox's "delivered" not empty).
  std::uint64_t delivered() const { return delivered_; }
  // Why pushing stopped early: the sandbox refused a push or could not be reached.
  std::optional<std::string> failure() const;

 private:
  void run();
  bool push_one();

  const dingtalk_sandbox::testing::SandboxProcess& sandbox_;
  double rate_;
  std::string prefix_;
  std::atomic<std::uint64_t> next_number_ = 0;
  std::atomic<std::uint64_t> pushed_ = 0;
  std::atomic<std::uint64_t> delivered_ = 0;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
  // std::jthread's stop token would do, but libc++ 16 (macOS's of that time) has none.
  std::mutex stop_mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything it reads is set up
};

}  // namespace listen_soak
