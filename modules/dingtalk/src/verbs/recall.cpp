#include "verbs/recall.hpp"

#include <iostream>

#include "args.hpp"
#include "clock.hpp"
#include "comms_adapter/dingtalk/recall.hpp"
#include "credentials.hpp"
#include "journal/messages.hpp"
#include "journal/recalls.hpp"
#include "journal/robots.hpp"
#include "json_output.hpp"
#include "runtime.hpp"
#include "throttled_retry.hpp"

namespace corvel_dingtalk {
namespace {

// What DingTalk has no recall for, known by the ids this program gives them.
std::optional<std::string> not_recallable(const std::string& id) {
  if (id.starts_with("session-")) {
    return "recall: " + id +
           " was an answer through a message's session webhook, which DingTalk gives no way to take back";
  }
  if (id.starts_with("corvel-")) {
    return "recall: " + id + " is an AI card; DingTalk takes back robot messages, not cards";
  }
  return std::nullopt;
}

}  // namespace

VerbResult recall(const Args& args) {
  Args words = positionals(args);
  if (words.empty() || words[0].empty()) return std::unexpected("usage: dingtalk recall <id>");
  const std::string& given = words[0];
  // `recent --json --ids` shows a send as "{recipient}:{id}"; `send` printed the id alone.
  const std::string id = given.substr(given.rfind(':') == std::string::npos ? 0 : given.rfind(':') + 1);
  if (auto refused = not_recallable(id)) return std::unexpected(std::move(*refused));
  auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  const std::string unknown = "recall: " + given + " is not a message this program sent (see `recent --all`)";
  if (id.empty() || !messages_exist(*path)) return std::unexpected(unknown);
  auto journal = open_messages(*path);
  if (!journal) return std::unexpected(journal.error());
  auto sent = find_sent(*journal, id);
  if (!sent) return std::unexpected(sent.error());
  if (!*sent || (given != id && **sent != given)) return std::unexpected(unknown);
  const std::string target = sent->value().substr(0, sent->value().size() - id.size() - 1);

  // Taken back by the robot that sent it: DingTalk recalls only an app's own messages.
  auto sender = robot_of_message(*journal, **sent);
  if (!sender) return std::unexpected(sender.error());
  auto robot = credentials(*sender);
  if (!robot) return std::unexpected(robot.error());
  comms_adapter::dingtalk::Api api(robot->client_id, robot->client_secret,
                                   comms_adapter::dingtalk::ApiOptions::from_environment());
  comms_adapter::Address to{target, std::nullopt, target.starts_with("cid")};
  auto recalled = retried_while_throttled("recalling", [&] {
    return block_on(comms_adapter::dingtalk::recall_message(api, to, id), "DingTalk to recall the message");
  });
  if (!recalled) return std::unexpected(recalled.error().render());
  if (has_flag(args, "--json")) {
    std::cout << json_line(OrderedJson{{"recalled", id}}) << std::flush;
  } else {
    std::cout << "recalled " << id << std::endl;
  }
  if (auto marked = mark_recalled(*journal, **sent, now_secs()); !marked) return std::unexpected(marked.error());
  return 0;
}

}  // namespace corvel_dingtalk
