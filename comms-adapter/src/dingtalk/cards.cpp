#include "comms_adapter/dingtalk/cards.hpp"

#include "comms_adapter/dingtalk/answers.hpp"
#include "compact_json.hpp"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace comms_adapter::dingtalk {
namespace {

// What a 403 means for a card call when it is not throttling.
constexpr std::string_view CARD_PERMISSIONS =
    " (streaming cards need the Card.Instance.Write and Card.Streaming.Write permissions)";

std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::expected<CardStatuses, std::string> read_statuses(std::string_view list) {
  std::vector<std::string> values;
  while (true) {
    const auto comma = list.find(',');
    values.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (values.size() != 4 || std::ranges::any_of(values, [](const std::string& value) { return value.empty(); })) {
    return std::unexpected(std::string(CARD_STATUS_VALUES_VARIABLE) +
                           " must be four non-empty values, processing,typing,finished,failed");
  }
  return CardStatuses{values[0], values[1], values[2], values[3]};
}

std::string random_hex(std::size_t digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string out;
  while (out.size() < digits) {
    auto bits = random();
    for (int i = 0; i < 16 && out.size() < digits; ++i, bits >>= 4) out.push_back(HEX[bits & 15]);
  }
  return out;
}

// A card call's failure, named by its step; a refusal that is not throttling says which
// permissions cards need.
std::unexpected<CardCallFailure> card_failure(std::string_view step, const Error& error) {
  const bool throttled = is_throttled(error);
  std::string detail = std::string(step) + ": " + error.detail();
  if (error.kind() == Error::Kind::Rejected && !throttled) detail += CARD_PERMISSIONS;
  return std::unexpected(CardCallFailure{Error(error.kind(), std::move(detail)), throttled});
}

// createAndDeliver answers 200 with, for each space, whether the card reached it.
CardCall read_delivery(const Json& answer) {
  const auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return {};
  const auto spaces = result->find("deliverResults");
  if (spaces == result->end() || !spaces->is_array()) return {};
  for (const Json& space : *spaces) {
    const auto success = space.find("success");
    if (success == space.end() || !success->is_boolean() || success->get<bool>()) continue;
    const auto why = space.find("errorMsg");
    return std::unexpected(CardCallFailure{Error::rejected(
        "delivering the card: dingtalk did not deliver it (" +
        one_line(why != space.end() && why->is_string() ? why->get<std::string>() : "no reason given") + ")")});
  }
  return {};
}

// An answer card's variables as it is delivered: no content yet, the processing status.
CardVariables answer_card_variables(const CardTemplate& card) {
  return {{card.content_key, ""}, {card.status_key, card.statuses.processing}};
}

}  // namespace

std::expected<std::optional<CardTemplate>, std::string> CardTemplate::from_environment() {
  auto id = environment(CARD_TEMPLATE_VARIABLE);
  if (!id) return std::nullopt;
  CardTemplate card;
  card.id = std::move(*id);
  if (auto key = environment(CARD_CONTENT_KEY_VARIABLE)) card.content_key = std::move(*key);
  if (auto key = environment(CARD_STATUS_KEY_VARIABLE)) card.status_key = std::move(*key);
  if (auto values = environment(CARD_STATUS_VALUES_VARIABLE)) {
    auto statuses = read_statuses(*values);
    if (!statuses) return std::unexpected(statuses.error());
    card.statuses = std::move(*statuses);
  }
  return card;
}

std::string new_out_track_id() { return "corvel-" + random_hex(32); }

bool is_out_track_id(std::string_view id) {
  constexpr std::string_view PREFIX = "corvel-";
  if (id.size() != PREFIX.size() + 32 || !id.starts_with(PREFIX)) return false;
  return std::ranges::all_of(id.substr(PREFIX.size()), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string card_delivery_body(const CardTemplate& card, const Address& to, std::string_view robot_code,
                               std::string_view out_track_id, std::string_view preview) {
  return card_delivery_body(card.id, answer_card_variables(card), to, robot_code, out_track_id, preview);
}

std::string card_delivery_body(std::string_view template_id, const CardVariables& variables, const Address& to,
                               std::string_view robot_code, std::string_view out_track_id, std::string_view preview) {
  const Json space_model{{"supportForward", true}, {"lastMessageI18n", Json{{"ZH_CN", preview}, {"EN_US", preview}}}};
  Json parameters = Json::object();
  for (const auto& [key, value] : variables) parameters[key] = value;
  Json body{{"cardTemplateId", template_id},
            {"outTrackId", out_track_id},
            // Without it DingTalk refuses the streaming calls, and sends no button's tap over Stream Mode.
            {"callbackType", "STREAM"},
            {"cardData", Json{{"cardParamMap", std::move(parameters)}}},
            {"userIdType", 1}};
  if (to.is_group) {
    body["openSpaceId"] = "dtv1.card//IM_GROUP." + to.id;
    body["imGroupOpenSpaceModel"] = space_model;
    body["imGroupOpenDeliverModel"] = Json{{"robotCode", robot_code}};
  } else {
    body["openSpaceId"] = "dtv1.card//IM_ROBOT." + to.id;
    body["imRobotOpenSpaceModel"] = space_model;
    body["imRobotOpenDeliverModel"] = Json{{"robotCode", robot_code}, {"spaceType", "IM_ROBOT"}};
  }
  return compact_json(body);
}

std::string card_streaming_body(std::string_view out_track_id, std::string_view guid, std::string_view key,
                                std::string_view content, StreamEnd end) {
  return compact_json(Json{{"outTrackId", out_track_id},
                           {"guid", guid},
                           {"key", key},
                           {"content", content},
                           {"isFull", true},
                           {"isFinalize", end == StreamEnd::Finalize},
                           {"isError", false}});
}

std::string card_variable_body(std::string_view out_track_id, std::string_view key, std::string_view value) {
  return compact_json(Json{{"outTrackId", out_track_id},
                           {"cardData", Json{{"cardParamMap", Json{{key, value}}}}},
                           {"cardUpdateOptions", Json{{"updateCardDataByKey", true}}}});
}

bool is_throttled(const Error& error) {
  // classify() puts DingTalk's code first in a 403's detail, and names a 429 "rate limited".
  if (error.kind() == Error::Kind::Rejected) return error.detail().starts_with("Forbidden.AccessDenied.QpsLimit");
  return error.kind() == Error::Kind::Transport && error.detail().starts_with("rate limited");
}

net::awaitable<CardCall> deliver_card(Api& api, const CardTemplate& card, const Address& to, std::string out_track_id,
                                      std::string preview) {
  co_return co_await deliver_template_card(api, card.id, answer_card_variables(card), to, std::move(out_track_id),
                                           std::move(preview));
}

net::awaitable<CardCall> deliver_template_card(Api& api, std::string template_id, CardVariables variables,
                                               Address to, std::string out_track_id, std::string preview) {
  auto answer = co_await api.post_with_token(
      std::string(CARD_DELIVER_PATH),
      card_delivery_body(template_id, variables, to, api.client_id(), out_track_id, preview));
  if (!answer) co_return card_failure("delivering the card", answer.error());
  co_return read_delivery(*answer);
}

net::awaitable<CardCall> stream_card(Api& api, const CardTemplate& card, std::string out_track_id, std::string content,
                                     StreamEnd end) {
  auto answer = co_await api.put_with_token(
      std::string(CARD_STREAMING_PATH), card_streaming_body(out_track_id, random_hex(32), card.content_key, content, end));
  if (!answer) co_return card_failure("streaming into the card", answer.error());
  co_return CardCall{};
}

net::awaitable<CardCall> set_card_status(Api& api, const CardTemplate& card, std::string out_track_id,
                                         std::string value) {
  co_return co_await set_card_variable(api, std::move(out_track_id), card.status_key, std::move(value),
                                       "setting the card's status");
}

net::awaitable<CardCall> set_card_variable(Api& api, std::string out_track_id, std::string key, std::string value,
                                           std::string step) {
  auto answer = co_await api.put_with_token(std::string(CARD_UPDATE_PATH), card_variable_body(out_track_id, key, value));
  if (!answer) co_return card_failure(step, answer.error());
  co_return CardCall{};
}

}  // namespace comms_adapter::dingtalk
