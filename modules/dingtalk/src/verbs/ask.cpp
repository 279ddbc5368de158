#include "verbs/ask.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "allowlist_file.hpp"
#include "args.hpp"
#include "ask_settings.hpp"
#include "clock.hpp"
#include "comms_adapter/dingtalk/cards.hpp"
#include "comms_adapter/dingtalk/robot_message.hpp"
#include "comms_adapter/files.hpp"
#include "corvel_core/text.hpp"
#include "journal/journal_changes.hpp"
#include "journal/journal_watch.hpp"
#include "journal/messages.hpp"
#include "journal/postgres_engine.hpp"
#include "journal/questions.hpp"
#include "json_output.hpp"
#include "robot.hpp"
#include "runtime.hpp"
#include "verbs/delivery.hpp"
#include "standard_output.hpp"

namespace corvel_dingtalk {
namespace {

using comms_adapter::dingtalk::Api;
using comms_adapter::dingtalk::CardCall;

constexpr std::string_view ASK_USAGE =
    "usage: dingtalk ask <staff-id|cid…> \"<question>\" --choice A --choice B … [--from STAFF …] [--wait SECONDS] "
    "[--json]";
constexpr std::uint64_t ASK_DEFAULT_WAIT = 300;
constexpr std::uint64_t ASK_MAX_WAIT = 7 * 24 * 3600;
constexpr std::size_t ASK_MAX_CHOICES = 10;
// What the card shows once the question has expired unanswered.
constexpr std::string_view ASK_EXPIRED_MARK = "expired: no answer in time";

struct AskRequest {
  std::string to;
  std::string question;
  std::vector<std::string> choices;
  std::vector<std::string> answerers;
  std::uint64_t wait_seconds = ASK_DEFAULT_WAIT;
  bool json = false;
  std::optional<std::string> result;
};

std::expected<AskRequest, std::string> parse_ask(const Args& args) {
  AskRequest request;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--json") {
      request.json = true;
      continue;
    }
    if (arg == "--choice" || arg == "--from" || arg == "--wait" || arg == "--result") {
      if (i + 1 >= args.size()) return std::unexpected("ask: " + arg + " needs a value");
      const std::string& value = args[++i];
      if (arg == "--choice") {
        request.choices.push_back(value);
      } else if (arg == "--from") {
        request.answerers.push_back(value);
      } else if (arg == "--result") {
        request.result = value;
      } else {
        const auto seconds = whole_number(value, 0, ASK_MAX_WAIT);
        if (!seconds) {
          return std::unexpected("ask: --wait takes a number of seconds from 0 to " + std::to_string(ASK_MAX_WAIT));
        }
        request.wait_seconds = *seconds;
      }
      continue;
    }
    if (arg.size() >= 3 && arg.starts_with("--")) continue;  // run() has reported it
    words.push_back(arg);
  }
  if (request.result) {
    if (!words.empty() || !request.choices.empty()) return std::unexpected("usage: dingtalk ask --result <card id> [--json]");
    return request;
  }
  if (words.size() != 2 || words[0].empty()) return std::unexpected(std::string(ASK_USAGE));
  request.to = words[0];
  request.question = words[1];
  if (corvel_core::text::trim(request.question).empty()) return std::unexpected("ask: the question is empty");
  if (request.choices.empty()) return std::unexpected("ask: give the choices with --choice, one each");
  if (request.choices.size() > ASK_MAX_CHOICES) {
    return std::unexpected("ask: at most " + std::to_string(ASK_MAX_CHOICES) + " choices");
  }
  std::set<std::string> seen;
  for (const auto& choice : request.choices) {
    if (corvel_core::text::trim(choice).empty()) return std::unexpected("ask: a choice is empty");
    if (!seen.insert(choice).second) return std::unexpected("ask: the choice \"" + choice + "\" is given twice");
  }
  return request;
}

// Who may answer, with the role each is shown with: the staff ids of --from (their role in the
// allowlist, "named" for one it does not list), or else the allowlist's owners.
std::expected<std::map<std::string, std::string>, std::string> ask_answerers(const AskRequest& request) {
  auto list = allowlist_checked();
  if (!list) return std::unexpected(list.error());
  std::map<std::string, std::string> answerers;
  for (const auto& id : request.answerers) {
    if (id.empty()) return std::unexpected("ask: --from needs a staff id");
    const auto* entry = list->get(id);
    answerers.emplace(id, entry ? std::string(entry->role.name()) : "named");
  }
  if (!request.answerers.empty()) return answerers;
  for (const auto& [id, entry] : list->entries()) {
    if (entry.role == corvel_core::config::senders::Role::Owner) answerers.emplace(id, "owner");
  }
  if (answerers.empty()) {
    return std::unexpected("ask: the allowlist has no owner to answer; name who may with --from");
  }
  return answerers;
}

void print_decision(const Question& question, bool json) {
  const QuestionAnswer& answer = *question.answer;
  if (json) {
    std::cout << json_line(OrderedJson{{"card", question.card_id},
                                       {"choice", answer.choice},
                                       {"by", answer.by},
                                       {"role", answer.role},
                                       {"at", answer.at}});
  } else {
    std::cout << answer.choice << '\n';
  }
  std::cout << std::flush;
}

std::string ask_expired_text(const Question& question) {
  return "ask: no answer to " + question.card_id + " in time; the question has expired";
}

// A question asked as text has its answer in the chat: looked for before the journal is read.
std::expected<std::optional<Question>, std::string> current_question(sql::Database& journal, const std::string& card_id) {
  auto question = find_question(journal, card_id);
  if (!question || !*question || (*question)->answer || (*question)->form != "text") return question;
  auto decided = decide_by_message(journal, **question);
  if (!decided) return std::unexpected(decided.error());
  return *decided ? find_question(journal, card_id) : question;
}

VerbResult show_ask_result(const std::string& card_id, bool json) {
  auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  const std::string unknown = "ask: " + card_id + " is no question this program asked";
  if (!messages_exist(*path)) return std::unexpected(unknown);
  // Write: a question asked as text is decided here when its answer is in the journal.
  auto journal = open_messages(*path, JournalAccess::Write);
  if (!journal) return std::unexpected(journal.error());
  auto question = current_question(*journal, card_id);
  if (!question) return std::unexpected(question.error());
  if (!*question) return std::unexpected(unknown);
  if ((*question)->answer) {
    print_decision(**question, json);
    return 0;
  }
  if ((*question)->expired || (*question)->expires_at <= now_secs()) return std::unexpected(ask_expired_text(**question));
  std::fprintf(stderr, "corvel-dingtalk: %s has no answer yet\n", card_id.c_str());
  return 1;
}

// Sets the card's decision variable; a failure is a warning, the decision stands.
void show_on_question_card(Api& api, const AskSettings& settings, const std::string& card_id, const std::string& text) {
  auto shown = block_on(comms_adapter::dingtalk::set_card_variable(api, card_id, settings.decision_key, text,
                                                                   "updating the question card"),
                        "DingTalk to update the card");
  if (!shown) warn(shown.error().error.render());
}

// The markdown of a question asked without a card: the choices numbered.
std::string question_text(const AskRequest& request) {
  std::string text = request.question + "\n\n";
  for (std::size_t i = 0; i < request.choices.size(); ++i) {
    text += std::to_string(i + 1) + ". " + request.choices[i] + "\n";
  }
  return text + "\nAnswer with the number or the words of your choice.";
}

// Sends the question as markdown ("accepted {id}" for it); the message's id names the question.
std::expected<std::string, std::string> send_question_text(Api& api, const AskRequest& request) {
  auto to = recipient(request.to);
  if (!to) return std::unexpected(to.error());
  const std::string text = question_text(request);
  const std::string title = comms_adapter::dingtalk::markdown_title(request.question);
  auto parts = text_parts(*to, text, [&title](std::string_view part) { return comms_adapter::dingtalk::markdown_message(title, part); },
                          comms_adapter::dingtalk::Markup::Markdown);
  const comms_adapter::Address address{request.to, std::nullopt, request.to.starts_with("cid")};
  std::string id;
  const auto courier = [&](Outgoing& part) {
    auto sent = block_on(comms_adapter::dingtalk::send_robot_message(api, address, part.message),
                         "DingTalk to take the message");
    if (sent && id.empty()) id = sent->id;
    return sent;
  };
  auto delivered = deliver(courier, api.client_id(), *to, parts);
  if (!delivered) return std::unexpected(delivered.error());
  if (*delivered != 0 || id.empty()) return std::unexpected("ask: DingTalk gave the question no id to wait on");
  return id;
}

// Waits for the decision until the question expires, then closes the question.
VerbResult wait_for_answer(sql::Database& journal, JournalWatch& watch, bool postgres,
                           Api& api, const AskSettings& settings, const std::string& card_id, bool json) {
  for (;;) {
    auto question = current_question(journal, card_id);
    if (!question) return std::unexpected(question.error());
    if (!*question) return std::unexpected("ask: the question " + card_id + " is gone from the journal");
    if ((*question)->answer) {
      print_decision(**question, json);
      return 0;
    }
    const std::int64_t left = (*question)->expires_at - now_secs();
    if (left <= 0) {
      auto expired = expire_question(journal, card_id);
      if (!expired) return std::unexpected(expired.error());
      if (!*expired) continue;  // decided at the last moment
      if ((*question)->form == "card") show_on_question_card(api, settings, card_id, std::string(ASK_EXPIRED_MARK));
      return std::unexpected(ask_expired_text(**question));
    }
    auto slept = sleep_until_changed(journal, watch, postgres, std::chrono::steady_clock::now() + std::chrono::seconds(left));
    if (!slept) return std::unexpected(slept.error());
    if (!*slept) return 1;
  }
}

}  // namespace

VerbResult ask(const Args& args) {
  auto request = parse_ask(args);
  if (!request) return std::unexpected(request.error());
  if (request->result) return show_ask_result(*request->result, request->json);
  const AskSettings settings = AskSettings::from_environment();
  auto answerers = ask_answerers(*request);
  if (!answerers) return std::unexpected(answerers.error());
  auto robot = robot_from_environment();
  if (!robot) return std::unexpected(robot.error());
  auto api = connect_robot(*robot);
  if (!api) return std::unexpected(api.error());
  auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  if (auto created = comms_adapter::files::create_private_directory(path->parent_path()); !created) {
    return std::unexpected("creating " + path->parent_path().string() + ": " + created.error());
  }
  // Opened before the question is stored, so that no answer committed after it is slept through.
  auto watch = JournalWatch::open(*path);
  if (!watch) return std::unexpected(watch.error());
  auto journal = open_messages(*path, JournalAccess::Write);
  if (!journal) return std::unexpected(journal.error());
  const auto postgres = postgres_journal();
  if (!postgres) return std::unexpected(postgres.error());
  if (*postgres) {
    if (auto listening = sql::listen_for_stores(*journal); !listening) {
      return std::unexpected("listening for the answer: " + listening.error());
    }
  }

  const std::int64_t now = now_secs();
  Question question{
      .card_id = settings.template_id ? comms_adapter::dingtalk::new_out_track_id() : std::string(),
      .to_id = request->to,
      .question = request->question,
      .choices = request->choices,
      .answerers = std::move(*answerers),
      .form = settings.template_id ? "card" : "text",
      .asked_at = now,
      // A question that is not waited for still expires, so that a late tap decides nothing.
      .expires_at = now + static_cast<std::int64_t>(request->wait_seconds == 0 ? ASK_DEFAULT_WAIT : request->wait_seconds),
      .answer = std::nullopt,
      .expired = false,
  };
  if (!settings.template_id) {
    warn("CORVEL_DINGTALK_ASK_TEMPLATE is not set: the question goes as markdown, and the answer is the next "
         "message from someone allowed in that chat that names a choice (its number or its words)");
    // Answers are messages the listeners store, looked for from `asked_at` on: the question can be
    // stored once its message has its id.
    auto sent = send_question_text(**api, *request);
    if (!sent) return std::unexpected(sent.error());
    question.card_id = std::move(*sent);
    if (auto stored = insert_question(*journal, question); !stored) return std::unexpected(stored.error());
    if (request->wait_seconds == 0) return 0;
    return wait_for_answer(*journal, *watch, static_cast<bool>(*postgres), **api, settings, question.card_id,
                           request->json);
  }
  auto to_row = recipient(request->to);
  if (!to_row) return std::unexpected(to_row.error());
  // Like every first message of the day, the card discloses that an AI asks: the question's first
  // paragraph.
  const CardDisclosure disclosure = card_disclosure(*to_row);
  // Stored before the card goes out, so that a tap that comes at once finds its question.
  if (auto stored = insert_question(*journal, question); !stored) return std::unexpected(stored.error());
  const comms_adapter::Address to{request->to, std::nullopt, request->to.starts_with("cid")};
  auto delivered = block_on(
      comms_adapter::dingtalk::deliver_template_card(
          **api, *settings.template_id,
          {{settings.question_key, disclosure.prefix + request->question},
           {settings.choices_key, nlohmann::json(request->choices).dump()},
           {settings.decision_key, ""}},
          to, question.card_id, request->question),
      "DingTalk to deliver the card");
  if (!delivered) {
    // Nobody can tap a card that never arrived; the question is closed so that nothing decides it.
    (void)expire_question(*journal, question.card_id);
    return std::unexpected(delivered.error().error.render());
  }
  disclosure.delivered();
  std::cout << "accepted " << question.card_id << '\n' << std::flush;
  // The card is a send of the robot's like the others, which `recent --all` shows with its question;
  // its row goes on the connection that waits, so that a tap that comes at once is not kept waiting
  // for another connection's login.
  if (auto journaled = journal_send(*journal, (*api)->client_id(), *to_row,
                                    disclosure.prefix + question_text(*request), question.card_id);
      !journaled) {
    warn(journaled.error());
  }
  if (request->wait_seconds == 0) return 0;
  return wait_for_answer(*journal, *watch, static_cast<bool>(*postgres), **api, settings, question.card_id, request->json);
}

}  // namespace corvel_dingtalk
