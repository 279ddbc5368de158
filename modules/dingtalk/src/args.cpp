#include "args.hpp"

#include <algorithm>
#include <charconv>

namespace corvel_dingtalk {
namespace {

bool is_option(std::string_view arg) { return arg.size() >= 3 && arg.starts_with("--"); }

// Only these two options take a value; every other option stands alone.
bool takes_value(std::string_view option) { return option == "--role" || option == "--name"; }

}  // namespace

bool has_flag(const Args& args, std::string_view flag) {
  return std::ranges::find(args, flag) != args.end();
}

std::optional<std::string> flag_value(const Args& args, std::string_view flag) {
  auto found = std::ranges::find(args, flag);
  if (found == args.end() || std::next(found) == args.end()) return std::nullopt;
  const std::string& value = *std::next(found);
  if (value.size() >= 2 && value.starts_with("--")) return std::nullopt;
  return value;
}

Args positionals(const Args& args) {
  Args result;
  for (auto arg = args.begin(); arg != args.end(); ++arg) {
    if (*arg == "--") {
      result.insert(result.end(), std::next(arg), args.end());
      break;
    }
    if (!is_option(*arg)) {
      result.push_back(*arg);
    } else if (takes_value(*arg) && std::next(arg) != args.end()) {
      ++arg;
    }
  }
  return result;
}

std::optional<std::uint64_t> count_argument(const Args& args, std::uint64_t fallback) {
  const Args given = positionals(args);
  if (given.empty()) return fallback;
  std::string_view text = given.front();
  if (text.starts_with('+')) text.remove_prefix(1);
  return whole_number(text, 0, UINT64_MAX);
}

std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t low, std::uint64_t high) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace corvel_dingtalk
