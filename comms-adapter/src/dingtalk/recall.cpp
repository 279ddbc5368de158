/*
 * Withdraws one sent robot message: it posts the message's key to the group or the user recall
 * path, and read_recall_answer judges the answer for that key.
 */
#include "comms_adapter/dingtalk/recall.hpp"

#include "compact_json.hpp"
#include "comms_adapter/dingtalk/answers.hpp"

namespace comms_adapter::dingtalk {

net::awaitable<std::expected<void, Error>> recall_message(Api& api, const Address& to, const std::string& key) {
  Json body;
  body["robotCode"] = api.client_id();
  // Only a group recall names its conversation; the user request carries just the robot code and
  // the key.
  if (to.is_group) body["openConversationId"] = to.id;
  body["processQueryKeys"] = Json::array({key});
  std::string path(to.is_group ? GROUP_RECALL_PATH : USER_RECALL_PATH);
  std::string request = compact_json(body);
  auto answer = co_await api.post_with_token(std::move(path), std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_recall_answer(*answer, key);
}

}  // namespace comms_adapter::dingtalk
