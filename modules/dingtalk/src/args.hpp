#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "verb.hpp"

// The argument rules every verb shares. Lengths and prefixes are in bytes.
namespace corvel_dingtalk {

// True when any argument equals `flag` exactly, wherever it stands (also after "--").
bool has_flag(const Args& args, std::string_view flag);

// The argument after the first occurrence of `flag`, unless there is none or it starts an
// option ("--x"; a lone "-" is a value). Later occurrences are never looked at.
std::optional<std::string> flag_value(const Args& args, std::string_view flag);

// The positional arguments: options ("--x", three bytes or more) are dropped, and so is the
// argument after "--role" and "--name"; after a lone "--" everything is positional.
Args positionals(const Args& args);

// `text` as a whole decimal number from `low` to `high`: digits only, no sign or space; nothing
// otherwise.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t low, std::uint64_t high);

// The first positional argument as a count: a decimal that fits in 64 bits, with an optional '+';
// `fallback` without one, nothing when it is not such a number.
std::optional<std::uint64_t> count_argument(const Args& args, std::uint64_t fallback);

}  // namespace corvel_dingtalk
