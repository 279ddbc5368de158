// Stream session figures against the local DingTalk stand-in: acknowledgement latency at fixed
// push rates, what a once-a-second consumer receives of a stream far faster than its inbox holds,
// and the resident memory of a connected channel after many messages.
//
//   build/bin/stream_ack_bench [messages-for-rss]
//
// Latencies come from the stand-in's own records, in microseconds: from the moment it queued the
// push on the socket to the moment it read the acknowledgement.

#include "comms_adapter/dingtalk/stream.hpp"

#include "sandbox_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
using namespace comms_adapter;
using namespace comms_adapter::dingtalk;
using dingtalk_sandbox::testing::SandboxProcess;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

template <class T>
T run(net::awaitable<T> task) {
  net::io_context io;
  std::optional<T> result;
  net::co_spawn(io, std::move(task), [&result](std::exception_ptr, T value) { result = std::move(value); });
  io.run();
  return std::move(*result);
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long settled_resident_kib() {
  malloc_trim(0);
  return resident_kib();
}

void push_at(const SandboxProcess& sandbox, int rate, int count) {
  const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    sandbox.post_control("stream/message", R"({"text":"bench message )" + std::to_string(i) + R"("})");
    next += step;
  }
}

// Receives every `period` on a thread of its own for as long as it lives; how many it received.
class Drainer {
 public:
  Drainer(DingTalkChannel& channel, std::chrono::milliseconds period)
      : thread_([this, &channel, period] {
          while (!done_) {
            std::this_thread::sleep_for(period);
            received_ += run(channel.receive(std::nullopt))->messages.size();
          }
        }) {}
  ~Drainer() { stop(); }
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  std::size_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::atomic<bool> done_ = false;
  std::size_t received_ = 0;
  std::thread thread_;
};

// Waits until every one of `count` pushes has been acknowledged while `drainer` keeps the inbox
// from filling; what the drainer received.
std::size_t drained(const SandboxProcess& sandbox, Drainer& drainer, int count) {
  sandbox.wait_for_acks(static_cast<unsigned>(count), std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last batch reaches the drainer
  return drainer.stop();
}

void latency(const SandboxProcess& sandbox, DingTalkChannel& channel, int rate) {
  sandbox.post_control("reset");
  const int count = std::clamp(rate * 4, 200, 4000);
  Drainer drainer(channel, std::chrono::milliseconds(10));  // as often as listen's loop drains
  const auto started = Clock::now();
  push_at(sandbox, rate, count);
  const double achieved = count / std::chrono::duration<double>(Clock::now() - started).count();
  drained(sandbox, drainer, count);

  const Json pushes = Json::parse(sandbox.get_control("stream/pushes").body);
  const Json acks = Json::parse(sandbox.get_control("stream/acks").body);
  std::map<std::string, long long> pushed;
  for (const auto& push : pushes.at("pushes")) {
    if (push.at("messageId").is_string()) pushed[push.at("messageId")] = push.at("micros");
  }
  std::vector<long long> delays;
  for (const auto& ack : acks.at("acks")) {
    if (!ack.contains("messageId") || !ack.at("messageId").is_string()) continue;
    if (auto found = pushed.find(ack.at("messageId")); found != pushed.end()) {
      delays.push_back(ack.at("micros").get<long long>() - found->second);
    }
  }
  if (delays.empty()) {
    std::printf("ack latency at %d msg/s: no acknowledgement matched a push\n", rate);
    return;
  }
  std::sort(delays.begin(), delays.end());
  auto percentile = [&delays](double p) { return delays[static_cast<std::size_t>(p * (delays.size() - 1))]; };
  std::printf("ack latency at %d msg/s (achieved %.0f): %zu acks, p50 %lld us, p99 %lld us, max %lld us\n", rate,
              achieved, delays.size(), percentile(0.50), percentile(0.99), delays.back());
}

// Pushes at `rate` for three seconds while receive runs only once a second, far too seldom for a
// 512-message inbox: the socket then waits for room instead of reading. How many of the pushed
// messages were received.
std::size_t received_with_a_slow_consumer(const SandboxProcess& sandbox, DingTalkChannel& channel, int rate) {
  run(channel.receive(std::nullopt));
  Drainer drainer(channel, std::chrono::seconds(1));
  push_at(sandbox, rate, rate * 3);
  return drained(sandbox, drainer, rate * 3);
}

}  // namespace

int main(int argc, char** argv) {
  const int rss_messages = argc > 1 ? std::atoi(argv[1]) : 100'000;
  SandboxProcess sandbox;
  const long before = resident_kib();
  ApiOptions options;
  options.base = api_base_endpoint(sandbox.base_url());
  DingTalkChannel channel(std::make_shared<Api>("sandbox-client-id", "sandbox-client-secret", options));
  channel.connect();
  sandbox.wait_for_connections(1);
  std::printf("resident before connecting %ld KiB, connected %ld KiB\n", before, resident_kib());

  for (int rate : {50, 500, 2000}) latency(sandbox, channel, rate);

  for (int rate : {1000, 2000}) {
    sandbox.post_control("reset");
    std::printf("receive once a second, %d pushed at %d msg/s: %zu received\n", rate * 3, rate,
                received_with_a_slow_consumer(sandbox, channel, rate));
  }

  // The bench itself parses the sandbox's records of every push and acknowledgement, and glibc
  // keeps freed heap for reuse; trimming first leaves what is really held, so flatness shows.
  sandbox.post_control("reset");
  std::printf("resident after the runs above: %ld KiB (heap trimmed)\n", settled_resident_kib());
  for (int sent = 1; sent <= rss_messages; ++sent) {
    sandbox.post_control("stream/message", R"({"text":"rss message )" + std::to_string(sent) + R"("})");
    if (sent % 400 == 0) run(channel.receive(std::nullopt));
    if (sent % 20000 == 0) {
      sandbox.post_control("reset");
      std::printf("resident after %d messages: %ld KiB (heap trimmed)\n", sent, settled_resident_kib());
    }
  }
}
