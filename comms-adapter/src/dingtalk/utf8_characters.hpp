#pragma once

#include <cstddef>
#include <string_view>

// Character boundaries of UTF-8 text, for the rules that cut a text without splitting a character.
namespace comms_adapter::dingtalk {

inline bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The first `limit` characters of `text`.
inline std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
    ++end;
    while (end < text.size() && continues_character(text[end])) ++end;
  }
  return text.substr(0, end);
}

}  // namespace comms_adapter::dingtalk
