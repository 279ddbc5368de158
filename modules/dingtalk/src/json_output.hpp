#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// What the program prints as JSON: one compact object per line, keys in insertion order,
// non-ASCII written as UTF-8 (an invalid byte becomes U+FFFD rather than an exception).
namespace corvel_dingtalk {

using OrderedJson = nlohmann::ordered_json;

inline std::string json_line(const OrderedJson& record) {
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// A string, or null when absent.
inline OrderedJson string_or_null(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace corvel_dingtalk
