#pragma once

// The HTTP(S) client of the DingTalk transport: one POST (or PUT) of a body per connection, the status
// and the whole answer back. Deliberately small:
//   - every step (name resolution, connect, proxy tunnel, TLS, write, read) is bounded by
//     `step_timeout`, so a hung peer costs a failure instead of a stuck caller;
//   - redirects are answers like any other: a POST carrying a secret is never replayed elsewhere;
//   - failure descriptions never contain the URL.

#include "comms_adapter/dingtalk/endpoint.hpp"
#include "comms_adapter/dingtalk/proxy.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace comms_adapter::dingtalk {

namespace net = boost::asio;

inline constexpr std::chrono::seconds DEFAULT_STEP_TIMEOUT{30};

struct HttpHeader {
  std::string name;
  std::string value;
};

// The methods DingTalk's OpenAPI is called with: POST for most calls, PUT for the card updates.
enum class HttpMethod { Post, Put };

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// What went wrong, naming the step ("connecting: Connection refused"). Never holds the URL.
struct HttpFailure {
  std::string description;
};

class HttpClient {
 public:
  // `origin` is the endpoint requests go to, or why it is unusable: then every request fails with
  // that text before any traffic. `ca_file` adds trust anchors for https (see tls.hpp); `proxies`
  // says which connections go through a proxy (proxy.hpp).
  HttpClient(std::expected<Endpoint, std::string> origin, std::optional<std::filesystem::path> ca_file,
             std::chrono::seconds step_timeout = DEFAULT_STEP_TIMEOUT, ProxyEnvironment proxies = {});

  // POSTs `json_body` as application/json to the origin's target followed by `path`.
  net::awaitable<std::expected<HttpAnswer, HttpFailure>> post(std::string path, std::string json_body,
                                                              std::optional<HttpHeader> header) const;
  // POSTs `body` as `content_type`. The request is written piece by piece, each piece within
  // `step_timeout`, so a large body may take longer as a whole but never stalls that long.
  net::awaitable<std::expected<HttpAnswer, HttpFailure>> post(std::string path, std::string body,
                                                              std::string content_type,
                                                              std::optional<HttpHeader> header) const;
  // `post`'s rules with any method.
  net::awaitable<std::expected<HttpAnswer, HttpFailure>> send(HttpMethod method, std::string path, std::string body,
                                                              std::string content_type,
                                                              std::optional<HttpHeader> header) const;

 private:
  std::expected<Endpoint, std::string> origin_;
  std::optional<std::filesystem::path> ca_file_;
  std::chrono::seconds step_timeout_;
  ProxyEnvironment proxies_;
};

}  // namespace comms_adapter::dingtalk
