#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace journal_hosts {

// What a listener that could not store everything before it stopped left for its operator: a JSON
// line on standard error for each message it acknowledged but did not store (the lines
// `corvel-dingtalk import` reads), and a last line giving their count.
struct Spill {
  std::vector<std::string> lines;
  std::optional<std::size_t> reported;  // the count on the last line; none when that is not the spill line
};

Spill spill_of(const std::string& output);

// Whether a line of a listener's output is one of its spilled messages.
bool is_spilled_line(const std::string& line);

}  // namespace journal_hosts
