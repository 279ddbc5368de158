#include "comms_adapter/dingtalk/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace comms_adapter::dingtalk {
namespace {

TEST(ProxyUrl, ParsesCurlsForms) {
  const struct {
    std::string value;
    ProxyServer server;
  } cases[] = {
      {"http://proxy.corp:3128", {"proxy.corp", "3128", std::nullopt, "https_proxy"}},
      {"http://proxy.corp", {"proxy.corp", "1080", std::nullopt, "https_proxy"}},
      {"HTTP://proxy.corp:8080/", {"proxy.corp", "8080", std::nullopt, "https_proxy"}},
      {"proxy.corp:3128", {"proxy.corp", "3128", std::nullopt, "https_proxy"}},
      {"http://[::1]:3128", {"::1", "3128", std::nullopt, "https_proxy"}},
      {"http://alice:s3cret@10.0.0.1:3128", {"10.0.0.1", "3128", "alice:s3cret", "https_proxy"}},
      {"http://al%40ice:p%3Ass%2F@proxy:1", {"proxy", "1", "al@ice:p:ss/", "https_proxy"}},
      {"http://bob@proxy:3128", {"proxy", "3128", "bob:", "https_proxy"}},
      {"http://bob:p@ss@proxy:3128", {"proxy", "3128", "bob:p@ss", "https_proxy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_proxy_url("https_proxy", c.value), c.server);
  }
}

TEST(ProxyUrl, RefusesWhatItCannotUseAndHidesThePassword) {
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"https://proxy:443",
       "https_proxy is not a usable proxy URL (TLS to the proxy itself (https://) is not supported; use http://): "
       "https://proxy:443"},
      {"socks5://u:pw@proxy:1080",
       "https_proxy is not a usable proxy URL (only http:// proxies are supported): socks5://u:***@proxy:1080"},
      {"http://u:pw@proxy:99999",
       "https_proxy is not a usable proxy URL (the port is not a number from 1 to 65535): http://u:***@proxy:99999"},
      {"http://u:p%zz@proxy:1",
       "https_proxy is not a usable proxy URL (a bad percent escape in the user information): http://u:***@proxy:1"},
      {"http://proxy:1/path", "https_proxy is not a usable proxy URL (a proxy URL has no path): http://proxy:1/path"},
      {"http://u:pw@", "https_proxy is not a usable proxy URL (the URL has no host): http://u:***@"},
      {"http://pr oxy", "https_proxy is not a usable proxy URL (the host holds characters a host name cannot have): "
                        "http://pr oxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ProxyEnvironment environment{{{"https_proxy", c.value}}};
    EXPECT_EQ(proxy_route(environment, Endpoint{true, "api.dingtalk.com", "443", ""}), std::unexpected(c.error));
  }
}

// Whatever characters a password holds, it never survives redaction: the user information ends at
// the last "@", and when the part before the password is no plain user name, all of it goes.
TEST(ProxyUrl, RedactionHidesEveryPassword) {
  const struct {
    std::string value;
    std::string password;  // "" when there is none
    std::string redacted;
  } cases[] = {
      {"http://alice:s3cr/et@proxy.example:3128", "s3cr/et", "http://alice:***@proxy.example:3128"},
      {"http://alice:pa#ss@proxy:3128", "pa#ss", "http://alice:***@proxy:3128"},
      {"http://alice:pa?ss@proxy:3128", "pa?ss", "http://alice:***@proxy:3128"},
      {"http://alice:p@ss@proxy:3128", "p@ss", "http://alice:***@proxy:3128"},
      {"http://alice:pa:ss@proxy:3128", "pa:ss", "http://alice:***@proxy:3128"},
      {"http://alice:pa%2Fss@proxy:3128", "pa%2Fss", "http://alice:***@proxy:3128"},
      {"http://alice:a/b?c#d@e:f@proxy:3128/", "a/b?c#d@e:f", "http://alice:***@proxy:3128/"},
      {"alice:s3cr/et@proxy:3128", "s3cr/et", "alice:***@proxy:3128"},
      {"http://:s3cret@proxy:3128", "s3cret", "http://:***@proxy:3128"},
      {"socks5://u:pw@proxy:1080", "pw", "socks5://u:***@proxy:1080"},
      // "://" inside a password is no scheme.
      {"alice:pw://x@proxy:3128", "pw://x", "alice:***@proxy:3128"},
      // No plain user name before the first colon: nothing up to the last "@" can be told apart.
      {"http://al/ice:s3cret@proxy:3128", "s3cret", "http://***@proxy:3128"},
      {"http://a#b@c:s3cret@proxy:3128", "s3cret", "http://***@proxy:3128"},
      {"http://bob@proxy:3128", "", "http://bob@proxy:3128"},
      {"http://proxy:3128", "", "http://proxy:3128"},
      {"https://proxy:443", "", "https://proxy:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto redacted = redacted_proxy_url(c.value);
    EXPECT_EQ(redacted, c.redacted);
    if (!c.password.empty()) {
      EXPECT_FALSE(redacted.contains(c.password));
    }
  }
}

TEST(NoProxy, MatchesNamesSuffixesAddressesRangesAndPorts) {
  const struct {
    std::string list;
    std::string host;
    std::string port;
    bool matches;
  } cases[] = {
      {"api.dingtalk.com", "api.dingtalk.com", "443", true},
      {"API.DingTalk.com", "api.dingtalk.com", "443", true},
      {"dingtalk.com", "api.dingtalk.com", "443", true},
      {".dingtalk.com", "api.dingtalk.com", "443", true},
      {".dingtalk.com", "dingtalk.com", "443", true},
      {"talk.com", "api.dingtalk.com", "443", false},
      {"api.dingtalk.com.cn", "api.dingtalk.com", "443", false},
      {"127.0.0.1", "127.0.0.1", "8443", true},
      {"127.0.0.1", "127.0.0.2", "8443", false},
      {"127.0.0.0/8", "127.1.2.3", "80", true},
      {"10.0.0.0/8", "127.0.0.1", "80", false},
      {"::1", "::1", "443", true},
      {"[::1]:443", "::1", "443", true},
      {"[::1]:443", "::1", "8443", false},
      {"fd00::/8", "fd12::1", "443", true},
      {"fd00::/8", "10.0.0.1", "443", false},
      {"*", "anything.example", "1", true},
      {"localhost", "127.0.0.1", "80", false},
      {"127.0.0.1:8443", "127.0.0.1", "8443", true},
      {"127.0.0.1:8443", "127.0.0.1", "9443", false},
      {"example.org, dingtalk.com", "api.dingtalk.com", "443", true},
      {" , ,", "api.dingtalk.com", "443", false},
      {"", "api.dingtalk.com", "443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " ~ " + c.host + ":" + c.port);
    EXPECT_EQ(no_proxy_matches(c.list, c.host, c.port), c.matches);
  }
}

TEST(ProxyRoute, FollowsCurlsChoiceOfVariable) {
  const Endpoint https_target{true, "api.dingtalk.com", "443", ""};
  const Endpoint http_target{false, "127.0.0.1", "8080", ""};
  const struct {
    std::string name;
    std::map<std::string, std::string, std::less<>> values;
    const Endpoint& target;
    std::optional<std::string> variable;  // the one whose proxy is used; none: direct
    bool excluded;
  } cases[] = {
      {"nothing set", {}, https_target, std::nullopt, false},
      {"https_proxy", {{"https_proxy", "a:1"}}, https_target, "https_proxy", false},
      {"lower case wins", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:1"}}, https_target, "https_proxy", false},
      {"upper case alone", {{"HTTPS_PROXY", "b:1"}}, https_target, "HTTPS_PROXY", false},
      {"all_proxy is the fallback", {{"all_proxy", "c:1"}, {"http_proxy", "d:1"}}, https_target, "all_proxy", false},
      {"ALL_PROXY last", {{"ALL_PROXY", "c:1"}}, https_target, "ALL_PROXY", false},
      {"http_proxy for http", {{"http_proxy", "d:1"}, {"https_proxy", "a:1"}}, http_target, "http_proxy", false},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", "d:1"}}, http_target, std::nullopt, false},
      {"https_proxy is not for http", {{"https_proxy", "a:1"}}, http_target, std::nullopt, false},
      {"no_proxy excludes", {{"https_proxy", "a:1"}, {"no_proxy", "dingtalk.com"}}, https_target, std::nullopt, true},
      {"no_proxy beats NO_PROXY", {{"https_proxy", "a:1"}, {"no_proxy", "x.org"}, {"NO_PROXY", "*"}}, https_target,
       "https_proxy", false},
      {"NO_PROXY alone", {{"https_proxy", "a:1"}, {"NO_PROXY", "*"}}, https_target, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = proxy_route(ProxyEnvironment{c.values}, c.target);
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->server ? std::optional(route->server->variable) : std::nullopt, c.variable);
    EXPECT_EQ(route->excluded, c.excluded);
  }
}

TEST(ProxyEnvironment, SkipsEmptyValues) {
  const std::map<std::string, std::string> set{{"https_proxy", ""}, {"ALL_PROXY", "p:1"}, {"HTTP_PROXY", "q:1"}};
  auto environment = ProxyEnvironment::from_environment([&](const char* name) -> const char* {
    auto found = set.find(name);
    return found == set.end() ? nullptr : found->second.c_str();
  });
  EXPECT_EQ(environment.values, (std::map<std::string, std::string, std::less<>>{{"ALL_PROXY", "p:1"}}));
}

}  // namespace
}  // namespace comms_adapter::dingtalk
