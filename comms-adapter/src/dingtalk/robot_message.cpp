/*
 * Builds the robot's messages and sends them to a user or a group. A message is a template key
 * with its parameters already written as JSON text, so send_robot_message can post any of them
 * without knowing its kind. markdown_title is a separate helper that finds a title in the text
 * itself.
 */
#include "comms_adapter/dingtalk/robot_message.hpp"

#include "compact_json.hpp"
#include "utf8_characters.hpp"

#include <algorithm>
#include <iterator>

namespace comms_adapter::dingtalk {
namespace {

// "## *Daily* report \r" becomes "Daily report": leading marks go first, then emphasis marks and
// the carriage return, and last the trailing blanks, which the carriage return would otherwise
// shield. Marks inside words go too, so "a_b" becomes "ab".
std::string title_of_line(std::string_view line) {
  while (!line.empty() && (line.front() == '#' || line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  std::string title;
  std::copy_if(line.begin(), line.end(), std::back_inserter(title),
               [](char c) { return c != '*' && c != '_' && c != '~' && c != '\r'; });
  while (!title.empty() && (title.back() == ' ' || title.back() == '\t')) title.pop_back();
  return title;
}

}  // namespace

RobotMessage text_message(std::string_view text) { return {"sampleText", text_param(text)}; }

RobotMessage markdown_message(std::string_view title, std::string_view text) {
  return {"sampleMarkdown", compact_json(Json{{"title", title}, {"text", text}})};
}

RobotMessage image_message(std::string_view photo) {
  return {"sampleImageMsg", compact_json(Json{{"photoURL", photo}})};
}

RobotMessage file_message(std::string_view media_id, std::string_view file_name, std::string_view file_type) {
  return {"sampleFile", compact_json(Json{{"mediaId", media_id}, {"fileName", file_name}, {"fileType", file_type}})};
}

// The first line that still has something after title_of_line becomes the title, so "***\n# News"
// gives "News". Text without such a line gives "Message".
std::string markdown_title(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    // On the last line `end` is npos, and substr then takes all that is left.
    std::string title = title_of_line(text.substr(0, end));
    if (!title.empty()) return std::string(first_characters(title, MARKDOWN_TITLE_LIMIT));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return "Message";
}

// The api, the address and the message are borrowed across the suspension, so the caller must keep
// them alive until the coroutine ends.
net::awaitable<std::expected<Sent, Error>> send_robot_message(Api& api, const Address& to,
                                                             const RobotMessage& message) {
  Json body;
  body["robotCode"] = api.client_id();
  if (to.is_group) {
    body["openConversationId"] = to.id;
  } else {
    // The user request takes a list of ids, so the single recipient is wrapped in an array.
    body["userIds"] = Json::array({to.id});
  }
  body["msgKey"] = message.key;
  // The parameters go in as a string that holds JSON, not as a nested object, so they are escaped
  // once more when the body is written.
  body["msgParam"] = message.param;
  std::string path(to.is_group ? GROUP_SEND_PATH : USER_SEND_PATH);
  std::string request = compact_json(body);
  auto answer = co_await api.post_with_token(std::move(path), std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::expected<Sent, Error> sent =
      to.is_group ? std::expected<Sent, Error>(read_group_send(*answer)) : read_user_send(*answer, to.id);
  co_return sent;
}

}  // namespace comms_adapter::dingtalk
