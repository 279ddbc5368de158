#pragma once

// What DingTalk's OpenAPI answers mean, apart from the exchange that brought them. Every status
// and body the network can bring is read here, without a socket, so each rule can be tested (and
// fuzzed) on its own.

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/http_client.hpp"
#include "comms_adapter/dingtalk/json_record.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace comms_adapter::dingtalk {

using json_record::Json;

// The Error for a refused request, from its status and DingTalk's error code and message.
Error classify(std::uint16_t status, std::string_view code, std::string_view message);

// `text` with its line breaks turned into spaces, for a part of an error line.
std::string one_line(std::string text);

// One line describing an HTTP client failure, without the request's URL.
std::string scrub(const HttpFailure& failure);

// A non-2xx answer, or one whose body is not strict JSON.
struct Refusal {
  Error error;
  // DingTalk refused the credentials or the token: the cached token must go.
  bool credentials_refused = false;
};

// The body of the answer to `path`: its JSON document for a 2xx status, else the refusal.
std::expected<Json, Refusal> read_answer(std::string_view path, std::uint16_t status, std::string_view body);

struct TokenGrant {
  std::string token;
  std::int64_t lifetime = 0;  // seconds, as DingTalk gave it (7200 when it gave none usable)
};

// A token answer. Only the token is required: a missing or mistyped lifetime falls back to 7200.
std::expected<TokenGrant, Error> read_token_grant(const Json& answer);

// A one-to-one send's answer: an id DingTalk does not know, or one it flow-controlled, is an
// error naming `staff_id`.
std::expected<Sent, Error> read_user_send(const Json& answer, std::string_view staff_id);

// A group send's answer: accepted, with its processQueryKey when it has one.
Sent read_group_send(const Json& answer);

// The older host's answer to a media upload: the media id, or the refusal. A non-zero "errcode"
// is a refusal; 40014 and 42001 (a bad or expired token) refuse the credentials.
std::expected<std::string, Refusal> read_upload_answer(std::uint16_t status, std::string_view body);

// A recall's answer for `key`: success when it is among the recalled keys; an Other error with
// DingTalk's reason when it is among the failed ones, or when the answer names it nowhere.
std::expected<void, Error> read_recall_answer(const Json& answer, std::string_view key);

}  // namespace comms_adapter::dingtalk
