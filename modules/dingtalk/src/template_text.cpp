#include "template_text.hpp"

namespace corvel_dingtalk {

std::string fill(std::string_view text, std::span<const std::pair<std::string_view, std::string>> values) {
  std::string filled(text);
  for (const auto& [placeholder, value] : values) {
    for (auto at = filled.find(placeholder); at != std::string::npos; at = filled.find(placeholder, at + value.size())) {
      filled.replace(at, placeholder.size(), value);
    }
  }
  return filled;
}

}  // namespace corvel_dingtalk
