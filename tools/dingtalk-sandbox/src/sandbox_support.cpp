#include "sandbox_support.hpp"

#include <algorithm>
#include <cctype>

namespace dingtalk_sandbox {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::optional<Json> parse(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

HttpAnswer json_answer(unsigned status, const Json& body) { return {status, "application/json", dump(body)}; }

HttpAnswer refuse(std::string requestid, const Refusal& refusal) {
  return json_answer(refusal.status, Json{{"requestid", std::move(requestid)}, {"code", refusal.code}, {"message", refusal.message}});
}

}  // namespace dingtalk_sandbox
