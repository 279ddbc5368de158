#pragma once

// A plain blocking HTTP/1.1 client for the sandbox's control interface: one connection per call,
// "Connection: close", the whole answer read to the end of the stream. It is all that `say` and
// the test library need, and it keeps Boost out of both (no Boost in this header either).
//
// With TLS the control interface also answers plain HTTP on the same port, so an "https://" base
// URL is reached in plain HTTP too.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dingtalk_sandbox {

struct HttpReply {
  int status = 0;                             // HTTP status
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
};

struct ControlAddress {
  std::string host;
  unsigned short port = 0;
};

// "http://HOST:PORT" or "https://HOST:PORT", a trailing "/" allowed, as the sandbox prints it.
// The error names the URL and what is wrong with it.
std::expected<ControlAddress, std::string> parse_base_url(std::string_view base_url);

// Sends `method target` with exactly these headers plus Host, Content-Length and
// "Connection: close", and gives any HTTP answer. The error says what failed ("cannot connect to
// 127.0.0.1:8080: Connection refused"); a connection is given up after 30 s without progress.
std::expected<HttpReply, std::string> request(const ControlAddress& address, const std::string& method,
                                              const std::string& target, const std::string& body = "",
                                              const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace dingtalk_sandbox
