#pragma once

// Downloads of the files DingTalk keeps for robot messages: one plain GET of a temporary URL on an
// object-storage host, streamed to a sink. The transport's rules hold here too:
//   - https only, except to loopback hosts;
//   - redirects are not followed (a 3xx answer is a failure like any other status but 200);
//   - every step is bounded by `step_timeout`, and so is every wait for more of the body, so a
//     transfer may not stall for that long;
//   - proxies apply as to every other connection;
//   - no failure text contains the URL, which carries its own credentials.

#include "comms_adapter/dingtalk/http_client.hpp"
#include "comms_adapter/dingtalk/proxy.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace comms_adapter::dingtalk {

struct DownloadHead {
  std::string content_type;             // "" when the answer has none
  std::optional<std::uint64_t> length;  // from Content-Length, when given
};

// Where a download's bytes go. An error from either call ends the download with that text.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // The answer was 200. False: nothing more is wanted, and the download ends successfully.
  virtual std::expected<bool, std::string> begin(const DownloadHead& head) = 0;
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

struct DownloadOptions {
  std::optional<std::filesystem::path> ca_file;
  ProxyEnvironment proxies;  // which hosts go through a proxy (proxy.hpp)
  std::chrono::seconds step_timeout = DEFAULT_STEP_TIMEOUT;
};

// GETs `url` into `sink`. Failures are one line naming the step ("connecting: …",
// "the file server answered 404", "reading the file: …").
net::awaitable<std::expected<void, std::string>> download(std::string url, DownloadOptions options, DownloadSink& sink);

}  // namespace comms_adapter::dingtalk
