#pragma once

// Pictures and files for the robot to send: the checks made before anything leaves the machine,
// and the upload to DingTalk's older API host, which gives the media id the message names.
//
// The upload carries the access token in its query string (the older host takes it nowhere
// else); like every URL, it never reaches an error text.

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/answers.hpp"
#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace comms_adapter::dingtalk {

inline constexpr std::string_view MEDIA_UPLOAD_PATH = "/media/upload";
// DingTalk's documented limit for one picture or file.
inline constexpr std::uint64_t MEDIA_SIZE_LIMIT = 20 * 1024 * 1024;

enum class MediaKind { Image, File };

struct MediaFile {
  MediaKind kind = MediaKind::File;
  std::string name;          // the file's name, as the recipient sees it
  std::string type;          // its extension, lower case, without the dot
  std::string content_type;  // the MIME type the upload declares
  std::string bytes;
};

// Reads `path` for sending as `kind`. Refuses, with one line naming the file, a file that is
// missing or unreadable, whose extension DingTalk does not take for that kind, or that is larger
// than MEDIA_SIZE_LIMIT.
std::expected<MediaFile, std::string> read_media_file(const std::filesystem::path& path, MediaKind kind);

// The older host: CORVEL_DINGTALK_OAPI_BASE (DEFAULT_OAPI_BASE when unset), under the same rules
// as the OpenAPI base; an unusable base is an error naming the variable.
std::expected<Endpoint, std::string> oapi_base_from_environment();

// The client of the older host, with the same extra trust anchors, proxies and bounds as the
// OpenAPI's. An unusable base is refused here, before any traffic.
std::expected<HttpClient, std::string> oapi_client_from_environment();

// Uploads `file` with `api`'s token through `oapi`; gives its media id. A refused token empties
// `api`'s token cache.
net::awaitable<std::expected<std::string, Error>> upload_media(Api& api, const HttpClient& oapi,
                                                               const MediaFile& file);

}  // namespace comms_adapter::dingtalk
