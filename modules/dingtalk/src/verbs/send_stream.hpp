#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "verb.hpp"

namespace corvel_dingtalk {

inline constexpr std::string_view STREAM_USAGE =
    "usage: dingtalk send --stream <staff-id|cid…> \"<text>\"|- [--asker <staff-id>]";

// The exit status of a run whose answer the person stopped with the card's stop button.
inline constexpr int STOPPED_BY_PERSON = 3;

// How an answer goes when no card template is configured: whole, as markdown, to `target`.
using MarkdownSend = std::function<VerbResult(const std::string& target, const std::string& text)>;

// `send --stream <to> <text|->`: the answer, read as it is written, streamed into an AI card of
// CORVEL_DINGTALK_CARD_TEMPLATE (card_writer.hpp). Prints "accepted {card id}" once the card is
// delivered and journals the final text like any send. The card is recorded in the journal while
// it is open (journal/open_cards), so that a listener finishes it should this run die, and so that
// a tap on its stop button reaches this run, whichever listener takes it: the recipient of a
// one-to-one card may stop it, in a group `asker` (--asker) and the allowlist's owners; a stopped
// run finishes the card, closes its standard input and exits STOPPED_BY_PERSON. Without a template
// it warns once, waits for the end of the input and hands the whole text to `fallback`. `args`
// come without --asker and its value.
VerbResult send_stream(const Args& args, const std::optional<std::string>& asker, const MarkdownSend& fallback);

}  // namespace corvel_dingtalk
