/*
 * Writes the form as one string: opening delimiter, part headers, file bytes, closing delimiter.
 * The boundary is settled first, because both delimiters and the returned content type must carry
 * the same one.
 */
#include "multipart.hpp"

namespace comms_adapter::dingtalk {
namespace {

// A quoted header parameter cannot hold a double quote or a line break; browsers percent-encode
// them, and so do we.
std::string quoted_parameter(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

MultipartBody multipart_file(std::string_view field, std::string_view file_name, std::string_view content_type,
                             std::string_view bytes, std::string boundary) {
  while (bytes.find(boundary) != std::string_view::npos) boundary += "x";
  std::string body;
  // The extra 256 bytes are room for the delimiters and headers; longer names only cost a
  // reallocation.
  body.reserve(bytes.size() + 256);
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=").append(quoted_parameter(field));
  body.append("; filename=").append(quoted_parameter(file_name)).append("\r\n");
  body.append("Content-Type: ").append(content_type).append("\r\n\r\n");
  body.append(bytes);
  // The line break in front belongs to the delimiter, not to the file; the two trailing dashes
  // mark the end of the form.
  body.append("\r\n--").append(boundary).append("--\r\n");
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

}  // namespace comms_adapter::dingtalk
