#include "comms_adapter/dingtalk/robot_message.hpp"

#include "compact_json.hpp"

#include <algorithm>
#include <iterator>

namespace comms_adapter::dingtalk {
namespace {

bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The first `limit` characters of `text`.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
    ++end;
    while (end < text.size() && continues_character(text[end])) ++end;
  }
  return text.substr(0, end);
}

std::string title_of_line(std::string_view line) {
  while (!line.empty() && (line.front() == '#' || line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  std::string title;
  std::copy_if(line.begin(), line.end(), std::back_inserter(title),
               [](char c) { return c != '*' && c != '_' && c != '~' && c != '\r'; });
  while (!title.empty() && (title.back() == ' ' || title.back() == '\t')) title.pop_back();
  return title;
}

// Where the part that fits in `fits` bytes ends, and where the next one starts.
std::pair<std::size_t, std::size_t> cut(std::string_view text, std::size_t fits) {
  for (std::string_view mark : {std::string_view("\n\n"), std::string_view("\n")}) {
    auto at = text.substr(0, fits).rfind(mark);
    if (at == std::string_view::npos) continue;
    std::size_t end = at;
    while (end > 0 && text[end - 1] == '\n') --end;
    if (end == 0) continue;
    std::size_t next = at;
    while (next < text.size() && text[next] == '\n') ++next;
    return {end, next};
  }
  return {fits, fits};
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

std::string markdown_title(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string title = title_of_line(text.substr(0, end));
    if (!title.empty()) return std::string(first_characters(title, MARKDOWN_TITLE_LIMIT));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return "Message";
}

std::vector<std::string> split_message(std::string_view text,
                                       const std::function<RobotMessage(std::string_view)>& build,
                                       std::size_t limit) {
  // Lengths are taken back to a character boundary: half a character would be measured as the
  // replacement character the JSON writer puts in its place.
  auto boundary = [&](std::size_t length) {
    while (length > 0 && length < text.size() && continues_character(text[length])) --length;
    return length;
  };
  auto fits = [&](std::size_t length) { return build(text.substr(0, boundary(length))).param.size() <= limit; };
  std::vector<std::string> parts;
  while (parts.empty() || !text.empty()) {
    if (fits(text.size())) {
      parts.emplace_back(text);
      break;
    }
    // The longest prefix that fits; escaping only ever grows with the text, so a search finds it.
    std::size_t low = 0, high = text.size();
    while (low + 1 < high) {
      std::size_t middle = low + (high - low) / 2;
      (fits(middle) ? low : high) = middle;
    }
    low = boundary(low);
    // Not one character fits: send it alone rather than loop for ever; DingTalk has the last word.
    if (low == 0) low = first_characters(text, 1).size();
    auto [end, next] = cut(text, low);
    parts.emplace_back(text.substr(0, end));
    text.remove_prefix(next);
  }
  return parts;
}

net::awaitable<std::expected<Sent, Error>> send_robot_message(Api& api, const Address& to,
                                                             const RobotMessage& message) {
  Json body;
  body["robotCode"] = api.client_id();
  if (to.is_group) {
    body["openConversationId"] = to.id;
  } else {
    body["userIds"] = Json::array({to.id});
  }
  body["msgKey"] = message.key;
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
