#include "journal/spilled_line.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "journal/messages.hpp"
#include "journal/references.hpp"
#include "json_output.hpp"
#include "robot.hpp"

namespace corvel_dingtalk {
namespace {

using comms_adapter::Attachment;
using comms_adapter::Inbound;

constexpr std::array<Attachment::Kind, 4> KINDS{Attachment::Kind::Picture, Attachment::Kind::Audio,
                                                Attachment::Kind::Video, Attachment::Kind::File};

std::optional<Attachment::Kind> kind_named(std::string_view name) {
  for (Attachment::Kind kind : KINDS) {
    if (comms_adapter::kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

using Fields = nlohmann::json;

// The value of `key` when it has the type `is` checks; a missing or mistyped key is an error
// that names it.
template <class Check>
std::expected<const Fields*, std::string> field(const Fields& object, const char* key, Check is) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(std::string("no \"") + key + "\"");
  if (!is(*found)) return std::unexpected(std::string("\"") + key + "\" has the wrong type");
  return &*found;
}

bool is_string(const Fields& value) { return value.is_string(); }
bool is_string_or_null(const Fields& value) { return value.is_string() || value.is_null(); }
bool is_time(const Fields& value) {
  return value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX);
}
bool is_boolean(const Fields& value) { return value.is_boolean(); }
bool is_array(const Fields& value) { return value.is_array(); }

std::optional<std::string> optional_string(const Fields& value) {
  return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
}

std::expected<comms_adapter::Quote, std::string> quote_from(const Fields& object) {
  if (!object.is_object()) return std::unexpected("\"reply_to\" is not an object");
  auto id = field(object, "id", is_string);
  auto from = field(object, "from", is_string_or_null);
  auto display = field(object, "display", is_string_or_null);
  auto body = field(object, "body", is_string_or_null);
  for (const auto* checked : {&id, &from, &display, &body}) {
    if (!*checked) return std::unexpected("reply_to: " + checked->error());
  }
  return comms_adapter::Quote{.id = (*id)->get<std::string>(),
                              .from = optional_string(**from),
                              .display = optional_string(**display),
                              .body = optional_string(**body)};
}

std::expected<Attachment, std::string> attachment_from(const Fields& object) {
  if (!object.is_object()) return std::unexpected("an attachment is not an object");
  auto kind = field(object, "kind", is_string);
  auto name = field(object, "name", is_string_or_null);
  auto code = field(object, "download_code", is_string);
  for (const auto* checked : {&kind, &name, &code}) {
    if (!*checked) return std::unexpected("attachment: " + checked->error());
  }
  const auto known = kind_named((*kind)->get<std::string>());
  if (!known) return std::unexpected("attachment: unknown \"kind\"");
  return Attachment{.kind = *known, .download_code = (*code)->get<std::string>(), .name = optional_string(**name)};
}

}  // namespace

std::string spilled_line(const Inbound& message) {
  OrderedJson record = received_record(message.from.id, message.from.display, std::string(body_text(message)),
                                       message.at, message.from.is_group);
  OrderedJson attachments = OrderedJson::array();
  for (const Attachment& attachment : message.attachments) {
    attachments.push_back(OrderedJson{{"kind", comms_adapter::kind_name(attachment.kind)},
                                      {"name", string_or_null(attachment.name)},
                                      {"download_code", attachment.download_code}});
  }
  record["id"] = message.platform_id;
  record["attachments"] = std::move(attachments);
  // The session webhook stays out: its URL carries a token, and these lines go to logs.
  append_reference_keys(record, References{.reply_to = message.reply_to, .mentions = message.mentions});
  // Keys only where the line says more than lines always said: the organisations when they differ
  // (a sender from outside stays an outsider once the line is put back), a named robot.
  if (!message.sender_organisation.empty() && !message.robot_organisation.empty() &&
      message.sender_organisation != message.robot_organisation) {
    record["sender_corp_id"] = message.sender_organisation;
    record["robot_corp_id"] = message.robot_organisation;
  }
  if (!message.robot.empty()) record["robot"] = message.robot;
  return json_line(record);
}

std::expected<Inbound, std::string> parse_spilled_line(std::string_view line) {
  const Fields object = Fields::parse(line, nullptr, false);
  if (!object.is_object()) return std::unexpected("not a JSON object");
  auto from = field(object, "from", is_string);
  auto display = field(object, "display", is_string_or_null);
  auto body = field(object, "body", is_string);
  auto at = field(object, "at", is_time);
  auto group = field(object, "group", is_boolean);
  auto id = field(object, "id", is_string);
  auto attachments = field(object, "attachments", is_array);
  for (const auto* checked : {&from, &display, &body, &at, &group, &id, &attachments}) {
    if (!*checked) return std::unexpected(checked->error());
  }
  Inbound message{.body = comms_adapter::Text{(*body)->get<std::string>()},
                  .from = {.id = (*from)->get<std::string>(), .display = optional_string(**display),
                           .is_group = (*group)->get<bool>()},
                  .platform_id = (*id)->get<std::string>(),
                  .at = (*at)->get<std::int64_t>()};
  if (message.from.id.empty()) return std::unexpected("\"from\" is empty");
  if (message.platform_id.empty()) return std::unexpected("\"id\" is empty");
  for (const Fields& each : **attachments) {
    auto attachment = attachment_from(each);
    if (!attachment) return std::unexpected(std::move(attachment.error()));
    message.attachments.push_back(std::move(*attachment));
  }
  // Lines of older programs have neither key.
  if (object.contains("reply_to")) {
    auto quote = quote_from(object["reply_to"]);
    if (!quote) return std::unexpected(std::move(quote.error()));
    message.reply_to = std::move(*quote);
  }
  if (object.contains("mentions")) {
    const Fields& mentions = object["mentions"];
    if (!mentions.is_array() || !std::ranges::all_of(mentions, is_string)) {
      return std::unexpected("\"mentions\" is not a list of staff ids");
    }
    for (const Fields& staff : mentions) message.mentions.push_back(staff.get<std::string>());
  }
  // A line without a robot was spilled by the unnamed robot's listener (or an older program's).
  for (auto [key, value] : {std::pair{"sender_corp_id", &message.sender_organisation},
                            std::pair{"robot_corp_id", &message.robot_organisation}, std::pair{"robot", &message.robot}}) {
    if (!object.contains(key)) continue;
    auto text = field(object, key, is_string);
    if (!text) return std::unexpected(std::move(text.error()));
    *value = (*text)->get<std::string>();
  }
  if (!message.robot.empty() && !checked_robot_name(message.robot)) return std::unexpected("\"robot\" is no robot's name");
  return message;
}

}  // namespace corvel_dingtalk
