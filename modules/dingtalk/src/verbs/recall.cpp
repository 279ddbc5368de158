#include "verbs/recall.hpp"

#include <iostream>

#include "args.hpp"
#include "clock.hpp"
#include "comms_adapter/dingtalk/recall.hpp"
#include "credentials.hpp"
#include "journal/messages.hpp"
#include "journal/recalls.hpp"
#include "runtime.hpp"

namespace corvel_dingtalk {

VerbResult recall(const Args& args) {
  Args words = positionals(args);
  if (words.empty() || words[0].empty()) return std::unexpected("usage: dingtalk recall <id>");
  const std::string& id = words[0];
  auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  const std::string unknown = "recall: " + id + " is not a message this program sent (see `recent --all`)";
  if (!messages_exist(*path)) return std::unexpected(unknown);
  auto journal = open_messages(*path);
  if (!journal) return std::unexpected(journal.error());
  auto sent = find_sent(*journal, id);
  if (!sent) return std::unexpected(sent.error());
  if (!*sent) return std::unexpected(unknown);
  const std::string target = sent->value().substr(0, sent->value().size() - id.size() - 1);

  auto robot = credentials();
  if (!robot) return std::unexpected(robot.error());
  comms_adapter::dingtalk::Api api(robot->client_id, robot->client_secret,
                                   comms_adapter::dingtalk::ApiOptions::from_environment());
  comms_adapter::Address to{target, std::nullopt, target.starts_with("cid")};
  auto recalled = block_on(comms_adapter::dingtalk::recall_message(api, to, id));
  if (!recalled) return std::unexpected(recalled.error().render());
  std::cout << "recalled " << id << std::endl;
  if (auto marked = mark_recalled(*journal, **sent, now_secs()); !marked) return std::unexpected(marked.error());
  return 0;
}

}  // namespace corvel_dingtalk
