#pragma once

// Shared by the stream session's tests: a connected channel aimed at a running dingtalk-sandbox
// with a shortened clock, the library's log lines captured, and bounded waits for the socket
// task to get somewhere.

#include "comms_adapter/dingtalk/stream.hpp"

#include "api_harness.hpp"
#include "sandbox_process.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace comms_adapter::dingtalk {

inline void PrintTo(const Link& link, std::ostream* os) {
  if (std::holds_alternative<LinkIdle>(link)) *os << "Idle";
  if (const auto* connecting = std::get_if<LinkConnecting>(&link)) *os << "Connecting{" << connecting->stage << "}";
  if (std::holds_alternative<LinkLive>(link)) *os << "Live";
  if (const auto* retrying = std::get_if<LinkRetrying>(&link)) *os << "Retrying{" << retrying->reason << "}";
}

}  // namespace comms_adapter::dingtalk

namespace comms_adapter::dingtalk::testing {

// Every line the library logs, as "{level} {message}" ("warning dropped a non-frame …").
class CapturedLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const auto level = spdlog::level::to_string_view(message.level);
    lines_.push_back(std::string(level.data(), level.size()) + " " +
                     std::string(message.payload.data(), message.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Registered under the library's target before any channel logs, so the library adopts it.
inline CapturedLog& stream_log_capture() {
  static const std::shared_ptr<CapturedLog> sink = [] {
    auto captured = std::make_shared<CapturedLog>();
    auto logger = std::make_shared<spdlog::logger>("comms_adapter::dingtalk::stream", captured);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
    return captured;
  }();
  return *sink;
}

// Polls `condition` every 10 ms for up to `timeout`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Back-off units of 10 ms; the idle rule stays out of the way unless a test shortens it.
inline StreamOptions quick_stream() {
  StreamOptions options;
  options.backoff_unit = std::chrono::milliseconds(10);
  options.handshake_timeout = std::chrono::seconds(10);
  return options;
}

// The failed sessions the socket task announced, in order: each one's delay and link text.
class BackoffRecord {
 public:
  void attach(StreamOptions& options) {
    options.on_backoff = [this](std::chrono::milliseconds delay, const std::string& reason) {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay.count());
      reasons_.push_back(reason);
    };
  }
  std::vector<long> delays() {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }
  // Waits until `count` sessions have failed.
  bool reaches(std::size_t count) {
    return eventually([&] { return delays().size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::vector<long> delays_;
  std::vector<std::string> reasons_;
};

class StreamAgainstSandbox : public ::testing::Test {
 protected:
  StreamAgainstSandbox() : log_start_(stream_log_capture().lines().size()) {}

  std::shared_ptr<Api> api() const {
    return std::make_shared<Api>("sandbox-client-id", "sandbox-client-secret", options_for(sandbox_.base_url()));
  }

  // A channel whose socket task has started; `options` defaults to quick_stream().
  DingTalkChannel connected(StreamOptions options = quick_stream()) const {
    DingTalkChannel channel(api(), std::move(options));
    channel.connect();
    return channel;
  }

  static bool becomes(const DingTalkChannel& channel, const Link& expected) {
    return eventually([&] { return channel.link() == expected; });
  }

  json_record::Json control(const std::string& operation, const std::string& key) const {
    return json_record::Json::parse(sandbox_.get_control(operation).body).at(key);
  }
  json_record::Json posted(const std::string& operation, const std::string& body = "{}") const {
    auto reply = sandbox_.post_control(operation, body);
    EXPECT_EQ(reply.status, 200) << operation << ": " << reply.body;
    return json_record::Json::parse(reply.body);
  }
  json_record::Json acks() const { return control("stream/acks", "acks"); }
  json_record::Json registrations() const {
    return control("requests?path=" + std::string(GATEWAY_PATH), "requests");
  }

  // The library's log lines since this test began.
  std::vector<std::string> log_lines() const {
    auto lines = stream_log_capture().lines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(log_start_), lines.end()};
  }

  dingtalk_sandbox::testing::SandboxProcess sandbox_;

 private:
  std::size_t log_start_;
};

}  // namespace comms_adapter::dingtalk::testing
