#include "pusher.hpp"

#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

namespace listen_soak {

using Json = nlohmann::json;

Pusher::Pusher(const dingtalk_sandbox::testing::SandboxProcess& sandbox, double rate, std::string prefix)
    : sandbox_(sandbox), rate_(rate), prefix_(std::move(prefix)), thread_([this] { run(); }) {}

void Pusher::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_all();
  thread_.join();
}

std::optional<std::string> Pusher::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void Pusher::burst(unsigned count) {
  for (unsigned i = 0; i < count && push_one(); ++i) {
  }
}

bool Pusher::push_one() {
  const std::string msg_id = prefix_ + "-" + std::to_string(next_number_++);
  try {
    auto reply = sandbox_.post_control("stream/message", Json{{"msgId", msg_id}, {"text", "soak " + msg_id}}.dump());
    auto answer = Json::parse(reply.body, nullptr, false);
    if (reply.status != 200 || !answer.is_object()) {
      std::lock_guard lock(failure_mutex_);
      failure_ = "the sandbox refused a push (" + std::to_string(reply.status) + "): " + reply.body;
      return false;
    }
    ++pushed_;
    if (!answer.value("delivered", Json::array()).empty()) ++delivered_;
    return true;
  } catch (const std::exception& error) {
    std::lock_guard lock(failure_mutex_);
    failure_ = std::string("pushing: ") + error.what();
    return false;
  }
}

// The n-th push is due at start + n / rate; a slow push is caught up on, never skipped.
void Pusher::run() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const std::chrono::duration<double> period(1.0 / rate_);
  for (std::uint64_t number = 0;; ++number) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(number));
    {
      std::unique_lock lock(stop_mutex_);
      if (stop_requested_.wait_until(lock, due, [this] { return stopping_; })) return;
    }
    if (!push_one()) return;
  }
}

}  // namespace listen_soak
