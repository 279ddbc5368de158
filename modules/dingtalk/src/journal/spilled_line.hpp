#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "comms_adapter/channel.hpp"

// The line `listen` writes to standard error for a received message it could not store, and
// `import` reads back: the keys of `inbox --json` ("from", "display", "body", "at", "group"), then
// the message's DingTalk id and its attachments with their download codes, so that a line put
// back is the message as it arrived, with the message it quotes and the people it mentions when it
// has them (its session webhook, whose URL carries a token, is left out):
//
//   {"from":…,"display":…,"body":…,"at":…,"group":…,"id":…,"attachments":[{"kind":…,"name":…,"download_code":…}]
//    [,"reply_to":{"id":…,"from":…,"display":…,"body":…}][,"mentions":[…]]}
namespace corvel_dingtalk {

std::string spilled_line(const comms_adapter::Inbound& message);

// The received message a spilled line (without its line feed) stands for, or what is wrong with it.
std::expected<comms_adapter::Inbound, std::string> parse_spilled_line(std::string_view line);

}  // namespace corvel_dingtalk
