#include "comms_adapter/dingtalk/answers.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/media.hpp"
#include "compact_json.hpp"

namespace comms_adapter::dingtalk {
namespace {

// The older host's codes for an invalid and an expired access token.
constexpr std::int64_t INVALID_TOKEN = 40014;
constexpr std::int64_t EXPIRED_TOKEN = 42001;

// DingTalk's documented token lifetime, used when the answer gives none we can read.
constexpr std::int64_t DEFAULT_TOKEN_LIFETIME = 7200;

// Error answers and token answers are read leniently on purpose: a missing or mistyped field has
// a fallback ("no code", 7200 seconds) instead of being an error. Only the document itself must
// be strict JSON.
std::string string_field(const Json& answer, std::string_view key, std::string_view fallback) {
  auto found = answer.find(key);
  return found != answer.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

std::int64_t token_lifetime(const Json& answer) {
  auto found = answer.find("expireIn");
  if (found == answer.end() || !found->is_number_integer()) return DEFAULT_TOKEN_LIFETIME;
  if (!found->is_number_unsigned()) return found->get<std::int64_t>();
  auto value = found->get<std::uint64_t>();
  return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? static_cast<std::int64_t>(value)
             : DEFAULT_TOKEN_LIFETIME;
}

// DingTalk refuses a wrong client id or secret with 400 "invalidClientIdOrSecret" and a bad token
// with 400 "InvalidAuthentication"; both mean what a 401 means.
bool refuses_credentials(std::uint16_t status, std::string_view code) {
  return status == 401 || (status == 400 && (code == "invalidClientIdOrSecret" || code == "InvalidAuthentication"));
}

// `text` as a double-quoted literal with backslash escapes, so an odd id shows exactly what was sent.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

bool non_empty_array(const Json& answer, std::string_view key) {
  auto found = answer.find(key);
  return found != answer.end() && found->is_array() && !found->empty();
}

Sent accepted(const Json& answer) {
  auto key = answer.find("processQueryKey");
  return Sent{key != answer.end() && key->is_string() ? key->get<std::string>() : std::string()};
}

}  // namespace

std::string one_line(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

Error classify(std::uint16_t status, std::string_view code, std::string_view message) {
  const std::string c(code);
  const std::string m(message);
  if (refuses_credentials(status, code)) return Error::auth("credentials refused (" + c + "): " + m);
  if (status == 403) {
    return Error::rejected(c + ": " + m +
                           " \u2014 the app is missing a permission (enable the robot and grant the enterprise-robot "
                           "send scopes on " +
                           std::string(CONSOLE_HOST) + "), or this robot cannot reach that target");
  }
  if (status == 429) return Error::transport("rate limited (" + c + "): " + m);
  if (status >= 500) return Error::transport("dingtalk server error " + std::to_string(status) + " (" + c + "): " + m);
  return Error::other("dingtalk refused (" + std::to_string(status) + " " + c + "): " + m);
}

// The HTTP client never puts the URL into a failure; what is left is to keep it to one line.
std::string scrub(const HttpFailure& failure) { return one_line(failure.description); }

namespace {

// What to say of an answer that is not JSON, after "{path} answer: ".
std::string not_json(std::string_view path, std::uint16_t status, std::string_view body,
                     const std::string& parse_error) {
  std::string detail(path);
  detail += " answer: ";
  const auto start = body.find_first_not_of(" \t\r\n");
  const std::string answered = " (status " + std::to_string(status) + "), not JSON";
  if (start == std::string_view::npos) return detail + "DingTalk answered with an empty body" + answered;
  // An error page of a proxy or load balancer in front of DingTalk, most often.
  if (body[start] == '<') return detail + "DingTalk answered with HTML" + answered;
  return detail + "DingTalk answered with something else than JSON (status " + std::to_string(status) +
         "): " + one_line(parse_error);
}

}  // namespace

std::expected<Json, Refusal> read_answer(std::string_view path, std::uint16_t status, std::string_view body) {
  auto json = json_record::parse(body);
  if (!json) return std::unexpected(Refusal{Error::transport(not_json(path, status, body, json.error()))});
  if (status >= 200 && status <= 299) return std::move(*json);
  // The code and message become part of an error line: a line break in them must not start another.
  const std::string code = one_line(string_field(*json, "code", "no code"));
  const std::string message = one_line(string_field(*json, "message", "no message"));
  return std::unexpected(Refusal{classify(status, code, message), refuses_credentials(status, code)});
}

std::expected<TokenGrant, Error> read_token_grant(const Json& answer) {
  auto token = answer.find("accessToken");
  if (token == answer.end() || !token->is_string()) {
    return std::unexpected(Error::transport("token answer had no accessToken"));
  }
  return TokenGrant{token->get<std::string>(), token_lifetime(answer)};
}

std::expected<Sent, Error> read_user_send(const Json& answer, std::string_view staff_id) {
  if (non_empty_array(answer, "invalidStaffIdList")) {
    return std::unexpected(Error::rejected(
        "dingtalk does not know user id " + quoted_literal(staff_id) +
        " \u2014 send needs the senderStaffId `recent` shows, and the person must be in the robot's own organisation"));
  }
  if (non_empty_array(answer, "flowControlledStaffIdList")) {
    return std::unexpected(Error::transport("dingtalk flow-controlled the send to " + quoted_literal(staff_id) +
                                            " \u2014 too many robot messages to this person; retry later"));
  }
  return accepted(answer);
}

Sent read_group_send(const Json& answer) { return accepted(answer); }

std::expected<std::string, Refusal> read_upload_answer(std::uint16_t status, std::string_view body) {
  auto json = json_record::parse(body);
  if (!json) return std::unexpected(Refusal{Error::transport(not_json(MEDIA_UPLOAD_PATH, status, body, json.error()))});
  auto errcode = json->find("errcode");
  const bool has_code = errcode != json->end() && errcode->is_number_integer();
  const std::int64_t code = has_code ? errcode->get<std::int64_t>() : 0;
  auto errmsg = json->find("errmsg");
  const std::string message =
      one_line(errmsg != json->end() && errmsg->is_string() ? errmsg->get<std::string>() : "no message");
  if (code == INVALID_TOKEN || code == EXPIRED_TOKEN) {
    return std::unexpected(
        Refusal{Error::auth("credentials refused (" + std::to_string(code) + "): " + message), true});
  }
  if (code != 0) {
    return std::unexpected(
        Refusal{Error::other("dingtalk refused the upload (" + std::to_string(code) + "): " + message)});
  }
  if (status < 200 || status > 299) return std::unexpected(Refusal{classify(status, "no code", message)});
  auto media_id = json->find("media_id");
  if (media_id == json->end() || !media_id->is_string() || media_id->get<std::string>().empty()) {
    return std::unexpected(Refusal{Error::transport("upload answer had no media_id")});
  }
  return media_id->get<std::string>();
}

std::expected<void, Error> read_recall_answer(const Json& answer, std::string_view key) {
  auto recalled = answer.find("successResult");
  if (recalled != answer.end() && recalled->is_array() &&
      std::any_of(recalled->begin(), recalled->end(), [key](const Json& item) { return item.is_string() && item.get_ref<const std::string&>() == key; })) {
    return {};
  }
  auto failed = answer.find("failedResult");
  if (failed != answer.end() && failed->is_object()) {
    if (auto reason = failed->find(key); reason != failed->end()) {
      std::string why = reason->is_string() ? reason->get<std::string>() : compact_json(*reason);
      return std::unexpected(Error::other("dingtalk refused to recall " + std::string(key) + ": " + one_line(why)));
    }
  }
  return std::unexpected(Error::other("dingtalk did not confirm the recall of " + std::string(key)));
}

}  // namespace comms_adapter::dingtalk
