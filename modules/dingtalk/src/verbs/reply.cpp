#include "verbs/reply.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

#include "clock.hpp"
#include "comms_adapter/clock.hpp"
#include "comms_adapter/dingtalk/media.hpp"
#include "comms_adapter/dingtalk/robot_message.hpp"
#include "comms_adapter/dingtalk/session_webhook.hpp"
#include "journal/messages.hpp"
#include "journal/received_message.hpp"
#include "message_input.hpp"
#include "random_id.hpp"
#include "runtime.hpp"
#include "verbs/delivery.hpp"
#include "verbs/reacting.hpp"
#include "standard_output.hpp"

namespace corvel_dingtalk {
namespace {

namespace dingtalk = comms_adapter::dingtalk;
using comms_adapter::Error;
using comms_adapter::Sent;

constexpr std::string_view REPLY_USAGE = "usage: dingtalk reply [--markdown [--title \"<title>\"]] <message-id> \"<text>\"";
// A webhook this close to its end is left alone: a long answer would expire part-way.
constexpr std::chrono::milliseconds EXPIRY_MARGIN{10'000};

struct Request {
  bool markdown = false;
  bool json = false;
  std::optional<std::string> title;
  std::string id;
  std::string text_argument;
};

std::expected<Request, std::string> parse(const Args& args) {
  Request request;
  Args words;
  bool options_done = false;
  for (auto arg = args.begin(); arg != args.end(); ++arg) {
    if (options_done || !arg->starts_with("--")) {
      words.push_back(*arg);
    } else if (*arg == "--") {
      options_done = true;
    } else if (*arg == "--markdown") {
      request.markdown = true;
    } else if (*arg == "--json") {
      request.json = true;
    } else if (*arg == "--title" && std::next(arg) != args.end()) {
      request.title = *++arg;
    } else if (*arg == "--title") {
      return std::unexpected(std::string(REPLY_USAGE));
    }
    // Any other option is one of a newer program's: ignored, as every verb but inbox does.
  }
  if (words.size() > 2) return std::unexpected(unquoted_text_refusal("reply", words));
  if (words.size() != 2 || (request.title && !request.markdown)) return std::unexpected(std::string(REPLY_USAGE));
  request.id = words[0];
  request.text_argument = words[1];
  return request;
}

// A webhook answer has no id of DingTalk's; the journal and the "accepted" line get one of ours.
std::string session_send_id() { return "session-" + random_hex(8); }

std::expected<ReceivedMessage, std::string> answered_message(const std::string& id) {
  auto journal = open_received_messages();
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto found = received_message(*journal, id);
  if (!found) return std::unexpected("reading the journal: " + found.error());
  if (!*found) return std::unexpected("reply: the journal has no received message " + id);
  return std::move(**found);
}

// The message's session webhook while it is valid; an error when it points anywhere but DingTalk.
std::expected<std::optional<dingtalk::SessionWebhook>, std::string> live_session(const ReceivedMessage& message) {
  const bool valid = message.route && comms_adapter::epoch_millis() + EXPIRY_MARGIN.count() < message.route->expires_at_ms;
  if (!valid) return std::nullopt;
  auto base = dingtalk::oapi_base_from_environment();
  if (!base) return std::unexpected(std::move(base.error()));
  auto client = dingtalk::oapi_client_from_environment();
  if (!client) return std::unexpected(std::move(client.error()));
  auto session = dingtalk::SessionWebhook::open(message.route->url, *base, std::move(*client));
  if (!session) return std::unexpected("reply: " + session.error());
  return std::move(*session);
}

// What a reply that @-mentions its asker starts with: DingTalk highlights a mention only in a text
// that names the person.
std::string mention_of(const ReceivedMessage& message) { return std::string(1, '@').append(message.sender()) + ' '; }

// Sends each part through the session while it lasts, then through the robot's OpenAPI sends.
class ReplyCourier {
 public:
  ReplyCourier(dingtalk::Api& api, const ReceivedMessage& message, std::optional<dingtalk::SessionWebhook> session,
               bool mentions)
      : api_(api), message_(message), session_(std::move(session)), mention_due_(mentions) {
    if (!session_) warn_without_session();
  }

  std::expected<Sent, Error> operator()(Outgoing& part) {
    // The part that names the asker (the first of the text; a disclosure of its own comes before it).
    const auto mention = mention_due_ ? part.journal_body.find(mention_of(message_)) : std::string::npos;
    if (mention != std::string::npos) mention_due_ = false;
    if (session_) {
      std::vector<std::string> mentioned;
      if (mention != std::string::npos) mentioned.push_back(message_.sender());
      auto answer = block_on(session_->post(part.message, mentioned));
      if (!answer) return std::unexpected(std::move(answer.error()));
      if (*answer == dingtalk::SessionAnswer::Delivered) return Sent{session_send_id()};
      session_.reset();
      warn_without_session();
    }
    // The robot's sends cannot @-mention: the name goes, as when the webhook was known to be expired.
    if (mention != std::string::npos) {
      part.journal_body.erase(mention, mention_of(message_).size());
      part.message = dingtalk::text_message(part.journal_body);
    }
    const comms_adapter::Address to{message_.conversation(), std::nullopt, message_.is_group};
    return block_on(dingtalk::send_robot_message(api_, to, part.message));
  }

 private:
  // Said once, when a group answer goes out without the session: nobody is @-mentioned.
  void warn_without_session() const {
    if (!message_.is_group) return;
    std::fprintf(stderr,
                 "reply: the message's session webhook has expired; answering in the group without @-mentioning %s\n",
                 message_.sender().c_str());
  }

  dingtalk::Api& api_;
  const ReceivedMessage& message_;
  std::optional<dingtalk::SessionWebhook> session_;
  bool mention_due_;
};

// An answered message is no longer being thought about: the robot's reaction on it goes. A
// failure changes nothing of the reply (one warning line); a take-back that went unanswered is
// left to the listeners.
void take_back_reaction(dingtalk::Api& api, const std::string& platform_id) {
  const auto warn_of_reply = [](const std::string& text) { warn("reply: " + text); };
  auto settings = ReactionSettings::from_environment();
  if (!settings) return warn_of_reply(settings.error());
  auto journal = open_received_messages(JournalAccess::Write);
  if (!journal) return warn_of_reply(journal.error());
  Reactions reactions(*journal, api, std::move(*settings), WhenThrottled::GiveUp);
  if (auto taken = reactions.take_back(platform_id, now_secs(), "reply"); !taken) warn_of_reply(taken.error());
}

}  // namespace

VerbResult reply(const Args& args) {
  auto request = parse(args);
  if (!request) return std::unexpected(request.error());
  auto text = message_text(request->text_argument);
  if (!text) return std::unexpected(text.error());
  auto message = answered_message(request->id);
  if (!message) return std::unexpected(message.error());
  auto session = live_session(*message);
  if (!session) return std::unexpected(session.error());

  // Answered by the robot that received it, whichever robot this run was started for.
  auto robot = message->receiving_robot();
  if (!robot) return std::unexpected(robot.error());
  auto to = recipient(message->conversation(), *robot);
  if (!to) return std::unexpected(to.error());
  to->answering = comms_adapter::Quote{.id = message->platform_id,
                                       .from = message->from_id,
                                       .display = message->display,
                                       .body = comms_adapter::Quote::excerpt(message->body)};
  // DingTalk highlights a mention only in a text that names the person.
  const bool mentions = *session && message->is_group && !request->markdown;
  std::string answer = std::move(*text);
  if (mentions) answer = mention_of(*message) + answer;

  MessageForm form = dingtalk::text_message;
  if (request->markdown) {
    const std::string title = request->title ? *request->title : dingtalk::markdown_title(answer);
    form = [title](std::string_view part) { return dingtalk::markdown_message(title, part); };
  }
  const auto markup = request->markdown ? dingtalk::Markup::Markdown : dingtalk::Markup::Plain;
  const auto parts = text_parts(*to, answer, form, markup);
  auto api = connect_robot(*to);
  if (!api) return std::unexpected(api.error());
  ReplyCourier courier(**api, *message, std::move(*session), mentions);
  const auto lines = request->json ? AcceptedLines::json : AcceptedLines::text;
  auto delivered = deliver(std::ref(courier), (*api)->client_id(), *to, parts, lines);
  if (delivered && *delivered == 0) take_back_reaction(**api, message->platform_id);
  return delivered;
}

}  // namespace corvel_dingtalk
