#pragma once

// HTTP proxies, configured as curl configures them, through the environment:
//   - https_proxy / HTTPS_PROXY for https and wss targets, http_proxy (lower case only: a CGI
//     program's HTTP_PROXY comes from a request header) for http and ws targets, all_proxy /
//     ALL_PROXY as the fallback;
//   - no_proxy / NO_PROXY: host names, domain suffixes, IP addresses, CIDR ranges or "*", each
//     with an optional port, separated by commas;
//   - the lower-case spelling wins when both are set; an empty value counts as unset.
// A proxy URL is http://[user:password@]host[:port] (port 1080 when none is given). Every
// connection through a proxy is a CONNECT tunnel, and TLS runs inside it with the real target.
// No text here ever holds a proxy password.

#include "comms_adapter/dingtalk/endpoint.hpp"

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace comms_adapter::dingtalk {

inline constexpr std::array<std::string_view, 7> PROXY_VARIABLES = {
    "https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
inline constexpr std::string_view DEFAULT_PROXY_PORT = "1080";

// The proxy variables that are set and not empty, by name.
struct ProxyEnvironment {
  std::map<std::string, std::string, std::less<>> values;

  // Reads PROXY_VARIABLES through `lookup` (getenv by default).
  static ProxyEnvironment from_environment(const std::function<const char*(const char*)>& lookup = {});
};

struct ProxyServer {
  std::string host;  // a name or an IP literal (IPv6 without brackets)
  std::string port;
  // "user:password", percent-decoded, for Basic authentication; none without user information.
  std::optional<std::string> credentials;
  std::string variable;  // where it came from

  friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
};

// How a connection to a target goes: through `server`, or directly. `excluded` says that a proxy
// variable would apply but no_proxy names the target.
struct ProxyRoute {
  std::optional<ProxyServer> server;
  bool excluded = false;

  friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

// The route to `target`. Error, when the variable that applies is not a usable proxy URL:
// "{variable} is not a usable proxy URL ({why}): {value, password replaced by ***}".
std::expected<ProxyRoute, std::string> proxy_route(const ProxyEnvironment& environment, const Endpoint& target);

// One proxy variable's value as a server; the error names the fault (without the value).
std::expected<ProxyServer, std::string> parse_proxy_url(std::string_view variable, std::string_view value);

// Whether the no_proxy list `list` names `host` (no brackets) on `port`.
bool no_proxy_matches(std::string_view list, std::string_view host, std::string_view port);

// `value` with the password of its user information, if any, replaced by "***".
std::string redacted_proxy_url(std::string_view value);

}  // namespace comms_adapter::dingtalk
