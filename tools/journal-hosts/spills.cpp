#include "spills.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <sstream>
#include <string_view>

#include "listen_process.hpp"

namespace journal_hosts {
namespace {

// listen's last line when its final store failed: "… N message(s) could not be stored in the
// journal (why); each is on standard error above as a JSON line".
std::optional<std::size_t> reported_count(std::string_view line) {
  constexpr std::string_view COUNTED = " message(s) could not be stored in the journal (";
  constexpr std::string_view ENDING = "); each is on standard error above as a JSON line";
  const auto counted = line.find(COUNTED);
  if (counted == std::string_view::npos || !line.ends_with(ENDING)) return std::nullopt;
  const auto digits = line.find_last_not_of("0123456789", counted - 1);
  const auto start = digits == std::string_view::npos ? 0 : digits + 1;
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(line.data() + start, line.data() + counted, count);
  if (error != std::errc{} || end != line.data() + counted) return std::nullopt;
  return count;
}

}  // namespace

bool is_spilled_line(const std::string& line) {
  if (!line.starts_with("{\"from\":")) return false;
  const auto message = nlohmann::json::parse(line, nullptr, false);
  return message.is_object() && message.contains("id") && message.contains("body");
}

Spill spill_of(const std::string& output) {
  Spill spill;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (is_spilled_line(line)) spill.lines.push_back(line);
  }
  spill.reported = reported_count(listen_soak::last_line(output));
  return spill;
}

}  // namespace journal_hosts
