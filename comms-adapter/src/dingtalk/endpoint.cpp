#include "comms_adapter/dingtalk/endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace comms_adapter::dingtalk {
namespace {

struct Scheme {
  std::string_view prefix;
  bool tls;
  std::string_view default_port;
};

constexpr std::array<Scheme, 4> SCHEMES{{
    {"https://", true, "443"},
    {"http://", false, "80"},
    {"wss://", true, "443"},
    {"ws://", false, "80"},
}};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char wanted, char found) { return std::tolower(static_cast<unsigned char>(found)) == wanted; });
}

bool is_host_name(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

bool is_port(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986's pchar without the escapes: unreserved, sub-delims, ":" and "@".
bool is_path_character(char c) {
  constexpr std::string_view OTHERS = "-._~!$&'()*+,;=:@";
  return std::isalnum(static_cast<unsigned char>(c)) || OTHERS.find(c) != std::string_view::npos;
}

}  // namespace

std::expected<std::pair<std::string, std::string>, std::string> split_authority(std::string_view authority,
                                                                                std::string_view default_port) {
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("user information in a URL is not supported");
  }
  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed '[' in the host");
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::unexpected("text after the bracketed host");
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) {
      return std::unexpected("the bracketed host is not an IPv6 address");
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty()) return std::unexpected("the URL has no host");
    if (!is_host_name(host)) return std::unexpected("the host holds characters a host name cannot have");
  }
  std::string_view port = default_port;
  if (!rest.empty()) {
    port = rest.substr(1);
    if (!is_port(port)) return std::unexpected("the port is not a number from 1 to 65535");
  }
  return std::pair{std::string(host), std::string(port)};
}

std::expected<Endpoint, std::string> parse_endpoint(std::string_view url) {
  auto scheme = std::find_if(SCHEMES.begin(), SCHEMES.end(),
                             [url](const Scheme& s) { return starts_with_ignoring_case(url, s.prefix); });
  if (scheme == SCHEMES.end()) return std::unexpected("the URL does not start with http://, https://, ws:// or wss://");
  std::string_view rest = url.substr(scheme->prefix.size());
  auto target_start = rest.find_first_of("/?#");
  auto authority = split_authority(rest.substr(0, target_start), scheme->default_port);
  if (!authority) return std::unexpected(std::move(authority.error()));
  std::string target = target_start == std::string_view::npos ? std::string() : std::string(rest.substr(target_start));
  return Endpoint{scheme->tls, std::move(authority->first), std::move(authority->second), std::move(target)};
}

std::expected<Endpoint, std::string> api_base_endpoint(std::string_view base) {
  return base_endpoint(API_BASE_VARIABLE, base);
}

std::expected<Endpoint, std::string> base_endpoint(std::string_view variable, std::string_view base) {
  auto refuse = [variable](std::string_view why) {
    return std::unexpected(std::string(variable) + " " + std::string(why) + " \u2014 https is required");
  };
  auto endpoint = parse_endpoint(base);
  if (!endpoint) return refuse("is not a usable URL (" + endpoint.error() + ")");
  if (starts_with_ignoring_case(base, "ws")) return refuse("is a WebSocket URL, not an OpenAPI base");
  if (endpoint->target.find_first_of("?#") != std::string::npos) return refuse("has a query or fragment");
  if (!endpoint->tls && !is_loopback_host(endpoint->host)) {
    return refuse("uses plain http to a host that is not loopback");
  }
  while (endpoint->target.ends_with('/')) endpoint->target.pop_back();
  return endpoint;
}

bool is_loopback_host(std::string_view host) {
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool is_ip_literal(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool is_request_target(std::string_view target) {
  if (!target.starts_with('/')) return false;
  // A query takes the same characters as a path, and "?" as well.
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == '%') {
      if (i + 2 >= target.size() || !is_hex_digit(target[i + 1]) || !is_hex_digit(target[i + 2])) return false;
      i += 2;
    } else if (c != '/' && c != '?' && !is_path_character(c)) {
      return false;
    }
  }
  return true;
}

std::string host_header(const Endpoint& endpoint) {
  bool v6 = endpoint.host.find(':') != std::string::npos;
  std::string value = v6 ? "[" + endpoint.host + "]" : endpoint.host;
  if (endpoint.port != (endpoint.tls ? "443" : "80")) value += ":" + endpoint.port;
  return value;
}

}  // namespace comms_adapter::dingtalk
