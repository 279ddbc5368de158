// The files of received robot messages: a download code exchanged for a temporary URL.

#include "comms_adapter/dingtalk/api.hpp"
#include "compact_json.hpp"

namespace comms_adapter::dingtalk {

net::awaitable<std::expected<std::string, Error>> Api::download_url(std::string download_code) {
  const Json body = {{"downloadCode", download_code}, {"robotCode", client_id_}};
  // The answer is either an error, passed on unchanged, or a JSON value to search.
  auto answer = co_await post_with_token(std::string(MESSAGE_FILE_DOWNLOAD_PATH), compact_json(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto url = answer->find("downloadUrl");
  // The order matters: the type is checked before get_ref, which throws on a value that is not a
  // string. An empty URL is treated like a missing one, so a caller that gets a value has a
  // non-empty string.
  if (url == answer->end() || !url->is_string() || url->get_ref<const std::string&>().empty()) {
    co_return std::unexpected(
        Error::transport(std::string(MESSAGE_FILE_DOWNLOAD_PATH) + ": the answer has no \"downloadUrl\""));
  }
  co_return url->get<std::string>();
}

}  // namespace comms_adapter::dingtalk
