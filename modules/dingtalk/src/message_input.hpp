#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_dingtalk {

// The most a message read from standard input may hold.
inline constexpr std::size_t STANDARD_INPUT_LIMIT = 1024 * 1024;

// The text a message argument stands for: the argument itself, or for "-" what standard input
// holds: refused when it is empty, not UTF-8, or larger than STANDARD_INPUT_LIMIT.
std::expected<std::string, std::string> message_text(const std::string& argument);

// The words from `first` on, joined by spaces as the shell split them.
std::string joined_words(std::vector<std::string>::const_iterator first,
                         std::vector<std::string>::const_iterator last);

// The refusal of a text the shell split into several arguments (it was not quoted): `words` are
// the operand before the text, then the text's words. It says what to type.
std::string unquoted_text_refusal(std::string_view verb, const std::vector<std::string>& words);

}  // namespace corvel_dingtalk
