// Where requests go: URL parsing and the rule that plain http is for loopback only.

#include "comms_adapter/dingtalk/endpoint.hpp"

#include <gtest/gtest.h>

namespace comms_adapter::dingtalk {
namespace {

const std::string HTTPS_REQUIRED = " \u2014 https is required";

TEST(ApiBase, AcceptsHttpsAnywhereAndHttpOnLoopback) {
  const struct {
    std::string base;
    Endpoint expected;
  } cases[] = {
      {"https://api.dingtalk.com", {true, "api.dingtalk.com", "443", ""}},
      {"HTTPS://api.dingtalk.com/", {true, "api.dingtalk.com", "443", ""}},
      {"https://proxy.example:8443/dingtalk/", {true, "proxy.example", "8443", "/dingtalk"}},
      {"http://127.0.0.1:8080", {false, "127.0.0.1", "8080", ""}},
      {"http://127.255.0.9", {false, "127.255.0.9", "80", ""}},
      {"http://localhost:9", {false, "localhost", "9", ""}},
      {"http://LocalHost:9", {false, "LocalHost", "9", ""}},
      {"http://[::1]:7000", {false, "::1", "7000", ""}},
      {"https://[2001:db8::1]", {true, "2001:db8::1", "443", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(api_base_endpoint(c.base), c.expected);
  }
}

TEST(ApiBase, RefusesWithoutRepeatingTheUrl) {
  const struct {
    std::string base;
    std::string error;
  } cases[] = {
      {"http://api.dingtalk.com", "uses plain http to a host that is not loopback"},
      {"http://128.0.0.1", "uses plain http to a host that is not loopback"},
      {"http://[::2]", "uses plain http to a host that is not loopback"},
      {"http://localhost.evil.example", "uses plain http to a host that is not loopback"},
      {"ftp://api.dingtalk.com",
       "is not a usable URL (the URL does not start with http://, https://, ws:// or wss://)"},
      {"api.dingtalk.com", "is not a usable URL (the URL does not start with http://, https://, ws:// or wss://)"},
      {"wss://api.dingtalk.com", "is a WebSocket URL, not an OpenAPI base"},
      {"https://", "is not a usable URL (the URL has no host)"},
      {"https://:443", "is not a usable URL (the URL has no host)"},
      {"https://user:secret@api.dingtalk.com", "is not a usable URL (user information in a URL is not supported)"},
      {"https://api.dingtalk.com:0", "is not a usable URL (the port is not a number from 1 to 65535)"},
      {"https://api.dingtalk.com:65536", "is not a usable URL (the port is not a number from 1 to 65535)"},
      {"https://api.dingtalk.com:x", "is not a usable URL (the port is not a number from 1 to 65535)"},
      {"https://api dingtalk.com", "is not a usable URL (the host holds characters a host name cannot have)"},
      {"https://[::1", "is not a usable URL (unclosed '[' in the host)"},
      {"https://[nope]", "is not a usable URL (the bracketed host is not an IPv6 address)"},
      {"https://api.dingtalk.com/?token=1", "has a query or fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(api_base_endpoint(c.base), std::unexpected("CORVEL_DINGTALK_API_BASE " + c.error + HTTPS_REQUIRED));
  }
}

TEST(Endpoint, ParsesWebSocketUrlsWithTheirTarget) {
  EXPECT_EQ(parse_endpoint("wss://wss-open-connection.dingtalk.com:443/connect?ticket=abc"),
            (Endpoint{true, "wss-open-connection.dingtalk.com", "443", "/connect?ticket=abc"}));
  EXPECT_EQ(parse_endpoint("ws://127.0.0.1:5/stream"), (Endpoint{false, "127.0.0.1", "5", "/stream"}));
}

TEST(Endpoint, HostHeaderBracketsIpv6AndOmitsTheDefaultPort) {
  EXPECT_EQ(host_header({true, "api.dingtalk.com", "443", ""}), "api.dingtalk.com");
  EXPECT_EQ(host_header({false, "127.0.0.1", "80", ""}), "127.0.0.1");
  EXPECT_EQ(host_header({true, "127.0.0.1", "80", ""}), "127.0.0.1:80");
  EXPECT_EQ(host_header({false, "::1", "8080", ""}), "[::1]:8080");
}

TEST(Endpoint, TellsAddressesFromNames) {
  EXPECT_TRUE(is_ip_literal("127.0.0.1"));
  EXPECT_TRUE(is_ip_literal("::1"));
  EXPECT_FALSE(is_ip_literal("localhost"));
  EXPECT_FALSE(is_ip_literal("127.1"));
}

}  // namespace
}  // namespace comms_adapter::dingtalk
