#pragma once

#include <functional>
#include <string>

#include "verb.hpp"

namespace corvel_dingtalk {

// How an answer goes when no card template is configured: whole, as markdown, to `target`.
using MarkdownSend = std::function<VerbResult(const std::string& target, const std::string& text)>;

// `send --stream <to> <text|->`: the answer, read as it is written, streamed into an AI card of
// CORVEL_DINGTALK_CARD_TEMPLATE (card_writer.hpp). Prints "accepted {card id}" once the card is
// delivered and journals the final text like any send. Without a template it warns once, waits
// for the end of the input and hands the whole text to `fallback`.
VerbResult send_stream(const Args& args, const MarkdownSend& fallback);

}  // namespace corvel_dingtalk
