#include "resources.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace listen_soak {
namespace {

// The first seconds after connecting: the process has registered, opened its journal and its
// socket, and sized its runtime; what it holds then is what it needs.
constexpr double BASELINE_SECONDS = 5;
// A sample can land while listen rotates its connection; should the registration's HTTP socket
// not yet be closed when the new WebSocket opens, that is one socket more than when idle.
constexpr unsigned DESCRIPTOR_ALLOWANCE = 1;
// Every thread is there from the first second on (those started with the process, the socket
// task's thread and its resolver's) and lives as long as the process; a rotation starts none.
constexpr unsigned THREAD_ALLOWANCE = 0;
// SQLite's page cache (2000 KiB by default) fills as the journal grows, and the allocator keeps
// some freed memory; more than this over a process's life is a leak.
constexpr std::uint64_t RSS_ALLOWANCE_KIB = 6 * 1024;

std::optional<unsigned> count_descriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return std::nullopt;
  unsigned count = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    ++count;
  }
  return count;
}

// The number after `key` in /proc/PID/status ("Threads:", "VmRSS:").
std::optional<std::uint64_t> status_field(const std::string& status, const std::string& key) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key)) continue;
    std::istringstream value(line.substr(key.size()));
    std::uint64_t number = 0;
    if (value >> number) return number;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Sample> sample_process(pid_t pid, double seconds) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::stringstream status;
  status << file.rdbuf();
  auto threads = status_field(status.str(), "Threads:");
  auto rss = status_field(status.str(), "VmRSS:");
  auto descriptors = count_descriptors(pid);
  if (!threads || !rss || !descriptors) return std::nullopt;
  return Sample{seconds, *descriptors, static_cast<unsigned>(*threads), *rss};
}

ResourceTrack::Baseline ResourceTrack::baseline() const {
  Baseline most;
  for (const Sample& sample : samples_) {
    if (sample.seconds > BASELINE_SECONDS) break;
    most.descriptors = std::max(most.descriptors, sample.descriptors);
    most.threads = std::max(most.threads, sample.threads);
    most.rss_kib = std::max(most.rss_kib, sample.rss_kib);
  }
  return most;
}

std::vector<std::string> ResourceTrack::growth() const {
  std::vector<std::string> problems;
  const Baseline first = baseline();
  const std::string who = "listen #" + std::to_string(process_) + ": ";
  auto later = std::find_if(samples_.begin(), samples_.end(),
                            [](const Sample& sample) { return sample.seconds > BASELINE_SECONDS; });
  struct Count {
    const char* name;
    unsigned Sample::*field;
    unsigned baseline;
    unsigned allowance;
  };
  for (const Count& count : {Count{"descriptors", &Sample::descriptors, first.descriptors, DESCRIPTOR_ALLOWANCE},
                             Count{"threads", &Sample::threads, first.threads, THREAD_ALLOWANCE}}) {
    auto over = std::find_if(later, samples_.end(),
                             [&](const Sample& sample) { return sample.*count.field > count.baseline + count.allowance; });
    if (over == samples_.end()) continue;
    std::string problem = who;
    problem.append(std::to_string((*over).*count.field)).append(" ").append(count.name);
    problem.append(" at ").append(std::to_string(static_cast<long>(over->seconds))).append(" s, at most ");
    problem.append(std::to_string(count.baseline)).append(" in its first seconds");
    problems.push_back(std::move(problem));
  }
  if (rss_judged() && later != samples_.end() && samples_.back().rss_kib > first.rss_kib + RSS_ALLOWANCE_KIB) {
    problems.push_back(who + "RSS grew from " + std::to_string(first.rss_kib) + " KiB in its first seconds to " +
                       std::to_string(samples_.back().rss_kib) + " KiB");
  }
  return problems;
}

std::string ResourceTrack::describe() const {
  std::ostringstream line;
  line << "listen #" << process_ << ": " << samples_.size() << " samples";
  if (samples_.empty()) return line.str();
  auto range = [this](auto Sample::*field) {
    auto [least, most] = std::minmax_element(samples_.begin(), samples_.end(),
                                             [field](const Sample& a, const Sample& b) { return a.*field < b.*field; });
    return std::to_string((*least).*field) + ".." + std::to_string((*most).*field);
  };
  const Baseline first = baseline();
  line << " over " << static_cast<long>(span()) << " s; descriptors " << range(&Sample::descriptors)
       << " (first 5 s: at most " << first.descriptors << "); threads " << range(&Sample::threads)
       << " (first 5 s: at most " << first.threads << "); RSS KiB first " << samples_.front().rss_kib << ", min..max "
       << range(&Sample::rss_kib) << ", last " << samples_.back().rss_kib;
  return line.str();
}

}  // namespace listen_soak
