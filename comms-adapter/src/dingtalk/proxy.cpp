#include "comms_adapter/dingtalk/proxy.hpp"

#include "ascii.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <initializer_list>

namespace comms_adapter::dingtalk {
namespace {

constexpr std::string_view SCHEME_SEPARATOR = "://";

// Where the user information would begin: after "{scheme}://" when the text before "://" is a
// scheme's name (a password may hold "://" too), else at the start.
std::size_t user_information_start(std::string_view value) {
  const auto separator = value.find(SCHEME_SEPARATOR);
  if (separator == std::string_view::npos || separator == 0 || !std::isalpha(static_cast<unsigned char>(value[0]))) {
    return 0;
  }
  const bool scheme = std::all_of(value.begin(), value.begin() + separator, [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
  return scheme ? separator + SCHEME_SEPARATOR.size() : 0;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The first of `names` that is set.
const std::pair<const std::string, std::string>* first_set(const ProxyEnvironment& environment,
                                                           std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto found = environment.values.find(name); found != environment.values.end()) return &*found;
  }
  return nullptr;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    const auto byte = escaped_byte(text, i);
    if (!byte) return std::nullopt;
    decoded += static_cast<char>(*byte);
    i += 2;
  }
  return decoded;
}

// An address in network byte order, with its family's length in bits.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  unsigned bits = 0;
};

std::optional<IpAddress> parse_address(std::string_view text) {
  const std::string copy(text);
  IpAddress address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.bits = 32;
    return address;
  }
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.bits = 128;
    return address;
  }
  return std::nullopt;
}

bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned prefix) {
  if (a.bits != b.bits || prefix > a.bits) return false;
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((a.bytes[bit / 8] & mask) != (b.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// One no_proxy entry split into its host part and its port ("" when it names none).
std::pair<std::string_view, std::string_view> entry_host_and_port(std::string_view entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return {entry, {}};
    std::string_view rest = entry.substr(close + 1);
    return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view()};
  }
  // More than one colon without brackets is an IPv6 address, never a port.
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) return {entry, {}};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool entry_matches(std::string_view entry, const std::string& host, std::string_view port) {
  auto [pattern, entry_port] = entry_host_and_port(entry);
  if (!entry_port.empty() && entry_port != port) return false;
  const auto target_address = parse_address(host);
  if (const auto slash = pattern.find('/'); slash != std::string_view::npos) {
    const auto network = parse_address(pattern.substr(0, slash));
    unsigned prefix = 0;
    const std::string_view bits = pattern.substr(slash + 1);
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (!network || !target_address || ec != std::errc() || end != bits.data() + bits.size()) return false;
    return same_prefix(*network, *target_address, prefix);
  }
  if (const auto address = parse_address(pattern)) {
    return target_address && same_prefix(*address, *target_address, address->bits);
  }
  std::string name = ascii_lower(pattern);
  if (name.starts_with('.')) name.erase(0, 1);
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return false;
  return host == name || (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from_environment(const std::function<const char*(const char*)>& lookup) {
  ProxyEnvironment environment;
  for (std::string_view name : PROXY_VARIABLES) {
    const std::string key(name);
    const char* value = lookup ? lookup(key.c_str()) : std::getenv(key.c_str());
    if (value != nullptr && *value != '\0') environment.values.emplace(key, value);
  }
  return environment;
}

std::expected<ProxyServer, std::string> parse_proxy_url(std::string_view variable, std::string_view value) {
  std::string_view rest = value;
  if (const auto separator = value.find(SCHEME_SEPARATOR); separator != std::string_view::npos) {
    const std::string scheme = ascii_lower(value.substr(0, separator));
    if (scheme == "https") return std::unexpected("TLS to the proxy itself (https://) is not supported; use http://");
    if (scheme != "http") return std::unexpected("only http:// proxies are supported");
    rest = value.substr(separator + SCHEME_SEPARATOR.size());
  }
  const auto path = rest.find('/');
  if (path != std::string_view::npos && rest.substr(path) != "/") return std::unexpected("a proxy URL has no path");
  std::string_view authority = rest.substr(0, path);
  std::optional<std::string> credentials;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_information = authority.substr(0, at);
    const auto colon = user_information.find(':');
    auto user = percent_decoded(user_information.substr(0, colon));
    auto password = percent_decoded(colon == std::string_view::npos ? std::string_view() : user_information.substr(colon + 1));
    if (!user || !password) return std::unexpected("a bad percent escape in the user information");
    credentials = *user + ":" + *password;
    authority = authority.substr(at + 1);
  }
  auto host_and_port = split_authority(authority, DEFAULT_PROXY_PORT);
  if (!host_and_port) return std::unexpected(std::move(host_and_port.error()));
  return ProxyServer{std::move(host_and_port->first), std::move(host_and_port->second), std::move(credentials),
                     std::string(variable)};
}

bool no_proxy_matches(std::string_view list, std::string_view host, std::string_view port) {
  const std::string target = ascii_lower(host);
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*" || (!entry.empty() && entry_matches(entry, target, port))) return true;
  }
  return false;
}

std::string redacted_proxy_url(std::string_view value) {
  const std::size_t start = user_information_start(value);
  const auto at = value.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(value);
  // The user information is everything up to the last "@": a password may hold "@", "/", "?" or
  // "#" unescaped, and a printed URL must hide it all the same.
  const std::string_view user_information = value.substr(start, at - start);
  const auto colon = user_information.find(':');
  const std::string_view user = user_information.substr(0, colon);
  std::size_t kept = start + colon + 1;
  if (user.find_first_of("/?#@") != std::string_view::npos) {
    kept = start;  // no plain user name: where the password begins cannot be told
  } else if (colon == std::string_view::npos) {
    return std::string(value);  // a user name alone
  }
  return std::string(value.substr(0, kept)) + "***" + std::string(value.substr(at));
}

std::expected<ProxyRoute, std::string> proxy_route(const ProxyEnvironment& environment, const Endpoint& target) {
  const auto* variable = target.tls ? first_set(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                    : first_set(environment, {"http_proxy", "all_proxy", "ALL_PROXY"});
  if (variable == nullptr) return ProxyRoute{};
  if (const auto* no_proxy = first_set(environment, {"no_proxy", "NO_PROXY"});
      no_proxy != nullptr && no_proxy_matches(no_proxy->second, target.host, target.port)) {
    return ProxyRoute{std::nullopt, true};
  }
  auto server = parse_proxy_url(variable->first, variable->second);
  if (!server) {
    return std::unexpected(variable->first + " is not a usable proxy URL (" + server.error() +
                           "): " + redacted_proxy_url(variable->second));
  }
  return ProxyRoute{*std::move(server), false};
}

}  // namespace comms_adapter::dingtalk
