#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvel_dingtalk {

// Writes `text` to standard output and flushes it, so the caller knows the bytes left the
// process before it records them as delivered. The error is "writing to standard output: {reason}".
std::expected<void, std::string> write_standard_output(std::string_view text);

}  // namespace corvel_dingtalk
