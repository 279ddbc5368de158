#pragma once

// Helpers shared by the sandbox's sides (sandbox.cpp, openapi_side.cpp, message_files.cpp,
// stream_side.cpp, control_interface.cpp): JSON reading and writing, record lists, DingTalk-style refusals.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sandbox.hpp"

namespace dingtalk_sandbox {

inline constexpr std::size_t RECORD_LIMIT = 10000;  // per list; the oldest entries go first

bool iequals(std::string_view a, std::string_view b);
bool starts_with_icase(std::string_view text, std::string_view prefix);

template <class T>
void push_capped(std::deque<T>& list, T value) {
  list.push_back(std::move(value));
  while (list.size() > RECORD_LIMIT) list.pop_front();
}

// Parses a JSON document; nothing when it is not JSON.
std::optional<Json> parse(const std::string& text);

std::string dump(const Json& value);

HttpAnswer json_answer(unsigned status, const Json& body);

struct Refusal {
  unsigned status;
  std::string code;
  std::string message;
};

HttpAnswer refuse(std::string requestid, const Refusal& refusal);

// The body of a JSON POST as an object, or DingTalk's refusal of it.
std::variant<Json, Refusal> json_body(const HttpRequest& request);

// DingTalk's refusal of a call whose robotCode is not the robot of the app its access token was
// issued to (an unknown robotCode, or another app's).
Refusal wrong_robot();
// The body's "robotCode", which must be the string `client_id` (the app the token was issued to).
std::optional<Refusal> need_robot(const Json& body, const std::string& client_id);
// DingTalk's answer to a path or method that names no call of its OpenAPI.
HttpAnswer api_not_found(const std::string& requestid);

// A required string member; the refusal names it as DingTalk's gateway does ("Missing{key}").
std::optional<Refusal> need_string(const Json& body, const char* key);

}  // namespace dingtalk_sandbox
