#include "drainer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <sstream>

#include "bounded_run.hpp"

namespace journal_hosts {
namespace {

// A run of `inbox` that takes longer than this is not bounded: a service manager or a dispatch
// loop would have given up on it. `--wait` runs add their wait.
constexpr auto RUN_LIMIT = std::chrono::seconds(60);
constexpr auto PAUSE = std::chrono::milliseconds(100);

}  // namespace

bool takes_back(const std::string& error) {
  return error.contains(" not marked as handed out and will come again");
}

void count_run(HandOuts& hand_outs, const corvel_test::Outcome& outcome, double seconds, bool overran) {
  ++hand_outs.runs;
  if (seconds > hand_outs.longest_run) hand_outs.longest_run = seconds;
  if (overran) ++hand_outs.overran;
  std::vector<std::string> printed;
  std::istringstream lines(outcome.out);
  for (std::string line; std::getline(lines, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.contains("id") && record["id"].is_string()) printed.push_back(record["id"]);
  }
  if (outcome.status == 0 || !takes_back(outcome.err)) {
    for (const auto& id : printed) ++hand_outs.times_printed[id];
  }
  if (outcome.status != 0) {
    const std::string error = outcome.err.substr(0, outcome.err.find('\n'));
    ++hand_outs.failures[overran ? "killed after " + std::to_string(RUN_LIMIT.count()) + " s: " + error : error];
    hand_outs.failed_runs.push_back({.error = outcome.err, .printed = std::move(printed)});
  }
}

Drainer::Drainer(corvel_test::Invocation invocation, HandOuts& hand_outs, std::mutex& mutex)
    : invocation_(std::move(invocation)),
      hand_outs_(hand_outs),
      mutex_(mutex),
      thread_([this](std::stop_token stop) { loop(stop); }) {}

void Drainer::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Drainer::loop(std::stop_token stop) {
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    auto run = run_bounded(invocation_, RUN_LIMIT);
    {
      std::lock_guard lock(mutex_);
      count_run(hand_outs_, run.outcome, run.seconds, run.overran);
    }
    std::unique_lock lock(pause_mutex);
    pause.wait_for(lock, stop, PAUSE, [] { return false; });
  }
}

}  // namespace journal_hosts
