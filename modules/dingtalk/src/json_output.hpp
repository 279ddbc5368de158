#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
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

// A received message as `inbox --json` starts its record; `inbox` appends the sender's role.
inline OrderedJson received_record(const std::string& from, const std::optional<std::string>& display,
                                   const std::string& body, std::int64_t at, bool group) {
  OrderedJson record;
  record["from"] = from;
  record["display"] = string_or_null(display);
  record["body"] = body;
  record["at"] = at;
  record["group"] = group;
  return record;
}

}  // namespace corvel_dingtalk
