#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace listen_soak {

inline constexpr const char* USAGE = "usage: listen-soak [--seconds N] [--rate R] [--seed S]";

struct Options {
  unsigned seconds = 60;  // how long messages are pushed and faults injected
  double rate = 20;       // robot messages pushed per second
  std::uint64_t seed = 0; // drives every random choice; a fresh one unless given, so a run can be replayed
};

// `--name value` or `--name=value`.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args);

}  // namespace listen_soak
