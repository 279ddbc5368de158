#pragma once

#include "comms_adapter/dingtalk/json_record.hpp"

#include <string>

namespace comms_adapter::dingtalk {

// What DingTalk receives: compact JSON, keys in insertion order. Invalid UTF-8 in a caller's text
// becomes U+FFFD instead of the exception nlohmann's writer would throw.
inline std::string compact_json(const json_record::Json& value) {
  return value.dump(-1, ' ', false, json_record::Json::error_handler_t::replace);
}

}  // namespace comms_adapter::dingtalk
