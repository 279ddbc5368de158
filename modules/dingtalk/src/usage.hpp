#pragma once

#include <string_view>

namespace corvel_dingtalk {

// The usage text (without its final line feed) and the one-line description.
extern const std::string_view USAGE;
extern const std::string_view DESCRIPTION;

inline constexpr std::string_view DEVELOPER_CONSOLE_HOST = "open-dev.dingtalk.com";

}  // namespace corvel_dingtalk
