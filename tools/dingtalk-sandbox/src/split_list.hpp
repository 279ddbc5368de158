#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dingtalk_sandbox {

// Parses a comma-separated list ("a,b,c"); empty items are dropped.
std::vector<std::string> split_list(std::string_view text);

}  // namespace dingtalk_sandbox
