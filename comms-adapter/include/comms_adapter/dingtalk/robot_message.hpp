#pragma once

// The message forms the robot sends ("msgKey" and its "msgParam"), the rules that shape them
// (a markdown message's title, the size limit of one message), and the send of any form to a
// staff member or a group.

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/api.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace comms_adapter::dingtalk {

// DingTalk refuses a group message whose msgParam is larger; one-to-one sends keep the same limit.
inline constexpr std::size_t MSG_PARAM_LIMIT = 15000;
// A markdown title longer than this (in characters) is cut.
inline constexpr std::size_t MARKDOWN_TITLE_LIMIT = 64;

struct RobotMessage {
  std::string key;    // "msgKey"
  std::string param;  // "msgParam": the compact JSON text of an object

  friend bool operator==(const RobotMessage&, const RobotMessage&) = default;
};

RobotMessage text_message(std::string_view text);                           // sampleText
RobotMessage markdown_message(std::string_view title, std::string_view text);  // sampleMarkdown
// sampleImageMsg; `photo` is a media id or an https URL of the picture.
RobotMessage image_message(std::string_view photo);
// sampleFile; `file_type` is the extension without the dot.
RobotMessage file_message(std::string_view media_id, std::string_view file_name, std::string_view file_type);

// What the conversation list shows for a markdown `text`: its first line that is not empty once
// leading '#' and spaces and the emphasis marks ('*', '_', '~') are gone, cut to
// MARKDOWN_TITLE_LIMIT characters (never inside one). "Message" when no line has any text.
std::string markdown_title(std::string_view text);

// How a text is read when it is cut: as it is, or as markdown, whose fenced code blocks a cut
// must not break.
enum class Markup { Plain, Markdown };

// `text` cut into parts, in order, such that `build(part).param` stays within `limit` bytes. Each
// cut is at the last paragraph break before the limit, else the last line break, when the part
// before it is at least half the limit; else at the last character boundary. The line breaks at
// a cut belong to neither part. A text that fits is one part. In markdown, a cut inside a fenced
// code block ends the part with a line of the block's fence, and the next part begins with the
// block's opening line and a line break.
std::vector<std::string> split_message(std::string_view text,
                                       const std::function<RobotMessage(std::string_view)>& build,
                                       std::size_t limit = MSG_PARAM_LIMIT, Markup markup = Markup::Plain);

// Sends `message` as the robot (borrowing both arguments until it completes): one-to-one unless
// `to.is_group`. The answers are read as for text sends (unknown and flow-controlled staff ids
// are errors).
net::awaitable<std::expected<Sent, Error>> send_robot_message(Api& api, const Address& to,
                                                             const RobotMessage& message);

}  // namespace comms_adapter::dingtalk
