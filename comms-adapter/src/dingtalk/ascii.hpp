#pragma once

#include <algorithm>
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

}  // namespace comms_adapter::dingtalk
