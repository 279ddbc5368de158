#include "events.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace listen_soak {
namespace {

std::string utc_now() {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::time_t seconds = millis / 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%FT%T", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis % 1000));
  return text;
}

}  // namespace

void EventLog::note(const std::string& what) {
  std::string line = utc_now();
  line.append(" ").append(what);
  lines_.push_back(std::move(line));
}

std::vector<std::string> EventLog::tail(std::size_t count) const {
  const std::size_t first = lines_.size() > count ? lines_.size() - count : 0;
  return {lines_.begin() + static_cast<std::ptrdiff_t>(first), lines_.end()};
}

}  // namespace listen_soak
