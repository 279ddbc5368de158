#include "template_text.hpp"

namespace corvel_dingtalk {

std::string fill(std::string_view text, std::span<const std::pair<std::string_view, std::string>> values) {
  // One pass over the template: a value is never searched for placeholders, whatever it holds.
  std::string filled;
  std::size_t from = 0;
  for (;;) {
    std::size_t next = std::string_view::npos;
    const std::pair<std::string_view, std::string>* found = nullptr;
    for (const auto& entry : values) {
      if (const auto at = text.find(entry.first, from); at < next) {
        next = at;
        found = &entry;
      }
    }
    if (found == nullptr) break;
    filled.append(text.substr(from, next - from));
    filled += found->second;
    from = next + found->first.size();
  }
  filled.append(text.substr(from));
  return filled;
}

}  // namespace corvel_dingtalk
