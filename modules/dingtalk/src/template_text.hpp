#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvel_dingtalk {

// `text` with every occurrence of each placeholder ("@NAME@") replaced by its value. The values
// are not searched again, so a value may contain anything.
std::string fill(std::string_view text, std::span<const std::pair<std::string_view, std::string>> values);

}  // namespace corvel_dingtalk
