#pragma once

#include <string_view>

namespace corvel_dingtalk {

// The usage text (without its final line feed) and the one-line description.
extern const std::string_view USAGE;
extern const std::string_view DESCRIPTION;

}  // namespace corvel_dingtalk
