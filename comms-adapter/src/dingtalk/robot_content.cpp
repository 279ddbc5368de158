/*
 * Turns a message type and its JSON content into one body text and a list of downloadable
 * attachments. read_content chooses by type; rich text is put together part by part, while the
 * other types get a bracketed placeholder. The body is never empty, even when the content lacks
 * the expected fields.
 */
#include "comms_adapter/dingtalk/robot_content.hpp"

#include "white_space.hpp"

#include <optional>

namespace comms_adapter::dingtalk::wire {
namespace {

using json_record::Json;

// The string at `key` of `object`, trimmed, when something is left; nothing for anything else
// (`find` on a value that is not an object finds nothing).
std::optional<std::string> string_at(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const std::string_view value = trim_white_space(found->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Without a usable downloadCode nothing is added, so the body can say "[picture]" while the
// attachment list stays empty.
void add_attachment(RobotContent& out, const Json& part, Attachment::Kind kind, std::optional<std::string> name = {}) {
  if (auto code = string_at(part, "downloadCode")) {
    out.attachments.push_back(Attachment{.kind = kind, .download_code = std::move(*code), .name = std::move(name)});
  }
}

// The parts "see ", a picture with a download code, and " here " give the body "see [picture]
// here" and one Picture attachment.
RobotContent rich_text(const Json& content) {
  RobotContent out;
  std::string body;
  if (const auto parts = content.find("richText"); parts != content.end() && parts->is_array()) {
    for (const Json& part : *parts) {
      // A string "text" wins over the part's type. It is appended untrimmed, because its outer
      // spaces separate it from the neighbouring parts.
      if (const auto text = part.find("text"); text != part.end() && text->is_string()) {
        body += text->get_ref<const std::string&>();
      } else if (const auto type = part.find("type"); type != part.end() && *type == "picture") {
        body += "[picture]";
        add_attachment(out, part, Attachment::Kind::Picture);
      }
    }
  }
  // Trimming waits until all parts are joined; a body that was only white space then gets the
  // placeholder.
  out.body = trim_white_space(body);
  if (out.body.empty()) out.body = "[rich text]";
  return out;
}

}  // namespace

// "text" has no branch here and would come out as unsupported; quoted_text returns before it calls
// this for that type.
RobotContent read_content(std::string_view msgtype, const Json& content) {
  if (msgtype == "richText") return rich_text(content);
  RobotContent out;
  if (msgtype == "picture") {
    out.body = "[picture]";
    add_attachment(out, content, Attachment::Kind::Picture);
  } else if (msgtype == "audio") {
    const auto recognition = string_at(content, "recognition");
    // A recognition of "hello" gives "[voice] hello"; a missing or blank one leaves "[voice]".
    out.body = recognition ? "[voice] " + *recognition : "[voice]";
    add_attachment(out, content, Attachment::Kind::Audio);
  } else if (msgtype == "video") {
    out.body = "[video]";
    add_attachment(out, content, Attachment::Kind::Video);
  } else if (msgtype == "file") {
    const auto name = string_at(content, "fileName");
    out.body = name ? "[file: " + *name + "]" : "[file]";
    // The name is nullopt when fileName is missing or blank, and the attachment is then added
    // without a name.
    add_attachment(out, content, Attachment::Kind::File, name);
  } else {
    out.body = "[unsupported message: " + std::string(msgtype) + "]";
  }
  return out;
}

}  // namespace comms_adapter::dingtalk::wire
