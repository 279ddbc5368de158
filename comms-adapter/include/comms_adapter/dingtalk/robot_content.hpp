#pragma once

// What a robot message of any msgtype but "text" says and carries. DingTalk keeps it under
// "content", in a shape that depends on the msgtype and may grow new msgtypes at any time, so the
// reader never fails: content without the expected shape still gives the msgtype's placeholder,
// and only the attachments it could read.
//
//   msgtype    body                                         attachments
//   richText   the text parts in order, "[picture]" for     one picture per picture part
//              each picture part ("[rich text]" if empty)
//   picture    "[picture]"                                  the picture
//   audio      "[voice] {recognition}", or "[voice]"        the audio
//   video      "[video]"                                    the video
//   file       "[file: {fileName}]", or "[file]"            the file, with its name
//   other T    "[unsupported message: T]"                   none
//
// An attachment needs a non-empty string "downloadCode"; "pictureDownloadCode" is never used.

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/json_record.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace comms_adapter::dingtalk::wire {

struct RobotContent {
  std::string body;
  std::vector<Attachment> attachments;

  friend bool operator==(const RobotContent&, const RobotContent&) = default;
};

RobotContent read_content(std::string_view msgtype, const json_record::Json& content);

}  // namespace comms_adapter::dingtalk::wire
