/*
 * Turns a local picture or document into a media id. read_media_file checks the path against
 * MEDIA_TYPES and the size limit and loads the bytes; upload_media wraps the resulting MediaFile
 * in a multipart form and posts it with the token it gets from the Api. The client for that post
 * comes from oapi_client_from_environment. Failures travel back as values: strings from reading
 * and set-up, an Error from the upload.
 */
#include "comms_adapter/dingtalk/media.hpp"

#include "ascii.hpp"
#include "multipart.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace comms_adapter::dingtalk {
namespace {

struct MediaType {
  MediaKind kind;
  std::string_view extension;
  std::string_view content_type;
};

// What DingTalk documents for each kind.
constexpr std::array<MediaType, 14> MEDIA_TYPES{{
    {MediaKind::Image, "jpg", "image/jpeg"},
    {MediaKind::Image, "jpeg", "image/jpeg"},
    {MediaKind::Image, "png", "image/png"},
    {MediaKind::Image, "gif", "image/gif"},
    {MediaKind::Image, "bmp", "image/bmp"},
    {MediaKind::File, "doc", "application/msword"},
    {MediaKind::File, "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {MediaKind::File, "xls", "application/vnd.ms-excel"},
    {MediaKind::File, "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {MediaKind::File, "ppt", "application/vnd.ms-powerpoint"},
    {MediaKind::File, "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {MediaKind::File, "zip", "application/zip"},
    {MediaKind::File, "pdf", "application/pdf"},
    {MediaKind::File, "rar", "application/vnd.rar"},
}};

// Builds the list for the refusal message in table order, for instance "jpg, jpeg, png, gif, bmp"
// for pictures.
std::string listed(MediaKind kind) {
  std::string names;
  for (const auto& type : MEDIA_TYPES) {
    if (type.kind != kind) continue;
    if (!names.empty()) names += ", ";
    names += type.extension;
  }
  return names;
}

// Tokens are plain letters and digits today; anything else is escaped rather than trusted.
std::string query_escaped(std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    // A plain char may be negative, which std::isalnum does not accept and which would make the
    // shift below index before HEX.
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      // The high four bits give the first digit and the low four the second: '+' is 0x2B and
      // becomes "%2B".
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  }
  return out;
}

std::string fresh_boundary() {
  std::random_device random;
  std::string boundary = "corvel-dingtalk-";
  // Masking with 15 keeps four bits of each draw, an index into the sixteen digits, so the suffix
  // carries 96 bits. Should the file contain the boundary all the same, multipart_file lengthens
  // it.
  for (int i = 0; i < 24; ++i) boundary += "0123456789abcdef"[random() & 15];
  return boundary;
}

}  // namespace

std::expected<MediaFile, std::string> read_media_file(const std::filesystem::path& path, MediaKind kind) {
  const std::string what = kind == MediaKind::Image ? "picture" : "file";
  const std::string name = path.filename().string();
  // The extension comes with its dot, which the table does not have: "Report.PDF" gives "pdf". A
  // name without an extension gives an empty string, which matches no entry.
  const std::string extension = ascii_lower(path.extension().string().substr(path.has_extension() ? 1 : 0));
  // Kind and extension must both match, so a pdf offered as a picture is not found. The result is
  // judged only after the checks on the path, so a mistyped path is reported as missing rather
  // than as an unsupported type.
  auto type = std::find_if(MEDIA_TYPES.begin(), MEDIA_TYPES.end(), [&](const MediaType& candidate) {
    return candidate.kind == kind && candidate.extension == extension;
  });
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // Tested before the error code, so that a missing file gets this message whether or not status
  // also set an error.
  if (status.type() == std::filesystem::file_type::not_found) return std::unexpected(path.string() + ": no such file");
  if (error) return std::unexpected(path.string() + ": " + error.message());
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(path.string() + ": not a regular file");
  if (type == MEDIA_TYPES.end()) {
    return std::unexpected(path.string() + ": DingTalk does not take ." + extension + " as a " + what + " (it takes " +
                           listed(kind) + ")");
  }
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(path.string() + ": " + error.message());
  // Checked before the bytes are read, so an oversized file is refused without being loaded into
  // memory.
  if (size > MEDIA_SIZE_LIMIT) {
    return std::unexpected(path.string() + ": " + std::to_string(size) + " bytes is more than DingTalk's 20 MB limit");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(path.string() + ": cannot be read");
  return MediaFile{kind, name, extension, std::string(type->content_type), std::move(bytes)};
}

std::expected<Endpoint, std::string> oapi_base_from_environment() {
  const char* base = std::getenv(std::string(OAPI_BASE_VARIABLE).c_str());
  // A variable set to an empty string counts as unset and gives the default.
  return base_endpoint(OAPI_BASE_VARIABLE, base != nullptr && *base != '\0' ? base : DEFAULT_OAPI_BASE);
}

std::expected<HttpClient, std::string> oapi_client_from_environment() {
  auto origin = oapi_base_from_environment();
  if (!origin) return std::unexpected(std::move(origin.error()));
  ApiOptions options = ApiOptions::from_environment();
  return HttpClient(std::move(*origin), std::move(options.ca_file), options.step_timeout, std::move(options.proxies));
}

net::awaitable<std::expected<std::string, Error>> upload_media(Api& api, const HttpClient& oapi,
                                                               const MediaFile& file) {
  auto token = co_await api.access_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The token goes into the query string, where a character such as '&' or '+' would change its
  // meaning; hence the escaping.
  const std::string path = std::string(MEDIA_UPLOAD_PATH) + "?access_token=" + query_escaped(*token) +
                           "&type=" + (file.kind == MediaKind::Image ? "image" : "file");
  auto form = multipart_file("media", file.name, file.content_type, file.bytes, fresh_boundary());
  auto answer = co_await oapi.post(path, std::move(form.body), std::move(form.content_type), std::nullopt);
  // The message names the bare upload path, not `path`, which holds the access token; the
  // transport's own text goes through scrub first.
  if (!answer) co_return std::unexpected(Error::transport(std::string(MEDIA_UPLOAD_PATH) + ": " + scrub(answer.error())));
  auto media_id = read_upload_answer(static_cast<std::uint16_t>(answer->status), answer->body);
  if (media_id) co_return std::move(*media_id);
  // The refused token is dropped before the error is returned. The upload is not repeated here:
  // trying again is up to the caller.
  if (media_id.error().credentials_refused) co_await api.forget_token();
  co_return std::unexpected(std::move(media_id.error().error));
}

}  // namespace comms_adapter::dingtalk
