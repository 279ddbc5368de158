#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace corvel_dingtalk {

// The most a message read from standard input may hold.
inline constexpr std::size_t STANDARD_INPUT_LIMIT = 1024 * 1024;

// The text a message argument stands for: the argument itself, or for "-" what standard input
// holds: refused when it is empty, not UTF-8, or larger than STANDARD_INPUT_LIMIT.
std::expected<std::string, std::string> message_text(const std::string& argument);

}  // namespace corvel_dingtalk
