#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvel_dingtalk {

// A verb's arguments: everything after the verb word, in order.
using Args = std::vector<std::string>;

// What a verb gives back: an exit status, or one line of error text for `main` to print.
using VerbResult = std::expected<std::uint8_t, std::string>;

using Verb = VerbResult (*)(const Args&);

}  // namespace corvel_dingtalk
