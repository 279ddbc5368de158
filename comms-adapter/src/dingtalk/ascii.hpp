#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace comms_adapter::dingtalk {

// `text` with its ASCII letters in lower case; other bytes as they are (no locale).
inline std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
  return lowered;
}

// The byte of the `%XX` escape that starts at `at` (the '%'); none when the two hex digits are not
// both there.
inline std::optional<unsigned char> escaped_byte(std::string_view text, std::size_t at) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (at + 2 >= text.size()) return std::nullopt;
  const int high = digit(text[at + 1]);
  const int low = digit(text[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<unsigned char>(high * 16 + low);
}

}  // namespace comms_adapter::dingtalk
