#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace corvel_dingtalk_test {

// `text` as a JSON string, as the program writes it.
inline std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace corvel_dingtalk_test
