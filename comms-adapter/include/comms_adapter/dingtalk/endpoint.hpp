#pragma once

// Where the DingTalk transport sends its requests, and the rule that keeps secrets off plain HTTP:
// the client secret and every token travel in request bodies and headers, so a base URL may use
// http:// only when the traffic cannot leave the machine.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace comms_adapter::dingtalk {

inline constexpr std::string_view API_BASE_VARIABLE = "CORVEL_DINGTALK_API_BASE";
inline constexpr std::string_view DEFAULT_API_BASE = "https://api.dingtalk.com";
// The older API host, which serves media uploads; the same rules as the OpenAPI base.
inline constexpr std::string_view OAPI_BASE_VARIABLE = "CORVEL_DINGTALK_OAPI_BASE";
inline constexpr std::string_view DEFAULT_OAPI_BASE = "https://oapi.dingtalk.com";
// A PEM file of extra trust anchors (a corporate TLS proxy, a test CA), added to the built-in roots.
inline constexpr std::string_view CA_FILE_VARIABLE = "CORVEL_DINGTALK_CA_FILE";

// One parsed http(s)/ws(s) URL.
struct Endpoint {
  bool tls = true;     // https or wss
  std::string host;    // a host name or an IP literal (IPv6 without brackets)
  std::string port;    // decimal, the scheme's default when the URL gives none
  std::string target;  // path (and query) after the authority; "" when there is none

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Splits "host[:port]" or "[v6][:port]" into the host (without brackets) and the port
// (`default_port` when none is given). User information ("user@") is refused.
std::expected<std::pair<std::string, std::string>, std::string> split_authority(std::string_view authority,
                                                                                std::string_view default_port);

// Parses "scheme://host[:port][/target]" for the schemes http, https, ws and wss. Error texts
// describe the fault without repeating the URL, which may carry a ticket.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view url);

// The OpenAPI base endpoint: an https URL without query, or an http URL whose host is loopback.
// Its target loses a trailing "/", so request paths can be appended as they are. Errors name
// CORVEL_DINGTALK_API_BASE and say that https is required.
std::expected<Endpoint, std::string> api_base_endpoint(std::string_view base);

// The same rules for a base read from the environment variable `variable`, which errors name.
std::expected<Endpoint, std::string> base_endpoint(std::string_view variable, std::string_view base);

// 127.0.0.0/8, ::1 or "localhost" (any letter case).
bool is_loopback_host(std::string_view host);

// An IPv4 or IPv6 address rather than a name: such hosts get no SNI and are checked against the
// certificate's IP entries.
bool is_ip_literal(std::string_view host);

// Whether `target` may go into a request line as it is: an origin-form path (starting with "/",
// each character one RFC 3986 allows in a path) and an optional query, every "%" the start of
// an escape of two hex digits; no fragment, space, control character or byte outside ASCII, any
// of which could end the request line early or be read differently by the peer. Checked on
// every request before it connects, since targets come off the wire (a session webhook, a
// download URL, the stream's endpoint).
bool is_request_target(std::string_view target);

// Why a target failed is_request_target, after "the URL" or what the URL is; like every text here
// it does not repeat the URL.
inline constexpr std::string_view UNSENDABLE = "holds characters a request cannot carry";

// The value of a Host header for `endpoint`: brackets around IPv6, the port only when it is not
// the scheme's default.
std::string host_header(const Endpoint& endpoint);

}  // namespace comms_adapter::dingtalk
