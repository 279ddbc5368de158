#pragma once

// A multipart/form-data body with one file part, as DingTalk's media upload takes it.

#include <string>
#include <string_view>

namespace comms_adapter::dingtalk {

struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=…"
  std::string body;
};

// One part named `field`, carrying `bytes` as the file `file_name` of type `content_type`.
// `boundary` is used unless the bytes contain it; then it is lengthened until they do not.
MultipartBody multipart_file(std::string_view field, std::string_view file_name, std::string_view content_type,
                             std::string_view bytes, std::string boundary);

}  // namespace comms_adapter::dingtalk
