#pragma once

#include <string_view>

namespace corvel_dingtalk {

// The project version, followed by the commit in parentheses when built from a git checkout
// ("0.2.0 (abc1234)"). Generated at build time by build_version.cmake.
extern const std::string_view BUILD_VERSION;

}  // namespace corvel_dingtalk
