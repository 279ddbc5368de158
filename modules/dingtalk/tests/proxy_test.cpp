// The program behind an HTTP proxy: every connection to the TLS sandbox goes through a CONNECT
// tunnel of the test proxy (tools/connect-proxy), with TLS end to end to the sandbox.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>

#include "connect_proxy/connect_proxy.hpp"
#include "sandbox_program.hpp"
#include "sent_rows.hpp"
#include "secret_leak.hpp"

namespace corvel_dingtalk {
namespace {

using connect_proxy::ConnectProxy;
using connect_proxy::Fault;
using corvel_dingtalk_test::SandboxProgram;
using corvel_dingtalk_test::Tokens;
using dingtalk_sandbox::testing::SandboxOptions;
using dingtalk_sandbox::testing::TestCertificate;

const std::string USER = "corvel";
const std::string PASSWORD = "pr0xy-pa55-f0r-tests";
using corvel_dingtalk_test::NOTICE;

std::string last_line(const std::string& text) {
  const auto end = text.size() > 0 ? text.size() - 1 : 0;
  const auto start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return start == std::string::npos ? text : text.substr(start + 1);
}

class ThroughProxy : public testing::Test {
 protected:
  ThroughProxy() {
    program_.env["CORVEL_DINGTALK_CA_FILE"] = certificate_.ca_cert.string();
    program_.other_secrets["the proxy password"] = PASSWORD;
  }
  void TearDown() override { corvel_dingtalk_test::expect_no_secret_leaked(program_, tokens_); }

  static SandboxOptions serving(const TestCertificate& certificate) {
    SandboxOptions options;
    options.tls_cert = certificate.cert;
    options.tls_key = certificate.key;
    return options;
  }

  std::string sandbox_port() const {
    const std::string& base = program_.sandbox.base_url();
    return base.substr(base.rfind(':') + 1);
  }
  std::string sandbox_target() const { return "127.0.0.1:" + sandbox_port(); }

  // A proxy for the program, named in https_proxy with the given user information ("" for none).
  ConnectProxy& use_proxy(connect_proxy::ProxyOptions options, const std::string& user_information) {
    proxy_ = std::make_unique<ConnectProxy>(std::move(options));
    program_.env["https_proxy"] = "http://" + user_information + "127.0.0.1:" + std::to_string(proxy_->port());
    return *proxy_;
  }
  std::string proxy_line() const {
    return "proxy          127.0.0.1:" + std::to_string(proxy_->port()) + " (from https_proxy)\n";
  }

  corvel_test::TempDir certificates_;
  TestCertificate certificate_ = dingtalk_sandbox::testing::make_test_certificate(certificates_.path());
  SandboxProgram program_{serving(certificate_)};
  std::unique_ptr<ConnectProxy> proxy_;
  Tokens tokens_ = Tokens::issued;
};

TEST_F(ThroughProxy, SendStatusAndListenTunnelWithAndWithoutAuthentication) {
  const struct {
    std::string name;
    connect_proxy::ProxyOptions options;
    std::string user_information;
  } cases[] = {
      {"open proxy", {}, ""},
      {"authenticating proxy", {USER + ":" + PASSWORD}, USER + ":" + PASSWORD + "@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy& proxy = use_proxy(c.options, c.user_information);

    auto sent = program_.run({"send", "staff-0001", "through the proxy"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(sent.out.starts_with("accepted ")) << sent.out;
    EXPECT_EQ(proxy.tunnels_to(sandbox_target()), 2u);  // the token, the message

    auto status = program_.run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    // The send made a journal, so the listeners' line follows the proxy's.
    const std::string listeners = "listeners      0 connected (a heartbeat in the journal within the last 60 s)\n";
    EXPECT_NE(status.out.find(proxy_line() + listeners), std::string::npos) << status.out;
    auto json = program_.run({"status", "--json"});
    EXPECT_NE(json.out.find(",\"proxy\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(proxy.port()) +
                            ",\"variable\":\"https_proxy\",\"excluded\":false,\"error\":null},\"listeners\":0,"),
              std::string::npos)
        << json.out;
    EXPECT_EQ(proxy.tunnels_to(sandbox_target()), 4u);

    corvel_test::Child listen(program_.invocation({"listen"}));
    EXPECT_TRUE(program_.sandbox.wait_for_connections(1));
    kill(listen.pid(), SIGTERM);
    EXPECT_EQ(program_.record(listen.wait()).status, 0);
    EXPECT_TRUE(program_.sandbox.wait_for("stream/connections", [](const std::string& body) {
      return nlohmann::json::parse(body, nullptr, false).value("open", 1u) == 0;
    }));
    // The credential check, the gateway registration and the stream socket.
    EXPECT_EQ(proxy.tunnels_to(sandbox_target()), 7u);
    EXPECT_EQ(proxy.tunnels().size(), 1u);
    EXPECT_EQ(proxy.authentication_refusals(), 0u);
    std::filesystem::remove_all(program_.fleet);
  }
}

TEST_F(ThroughProxy, NoProxyExcludesTheTargetsItNames) {
  ConnectProxy& proxy = use_proxy({}, "");
  const struct {
    std::string host;
    std::string no_proxy;
    bool excluded;
  } cases[] = {
      {"localhost", "localhost", true},
      {"localhost", ".localhost", true},
      {"localhost", "example.org, localhost", true},
      {"localhost", "calhost", false},
      {"localhost", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.0/8", true},
      {"127.0.0.1", "10.0.0.0/8", false},
      {"127.0.0.1", "*", true},
      {"127.0.0.1", "127.0.0.1:" + sandbox_port(), true},
      {"127.0.0.1", "127.0.0.1:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " with no_proxy=" + c.no_proxy);
    program_.env["CORVEL_DINGTALK_API_BASE"] = "https://" + c.host + ":" + sandbox_port();
    program_.env["no_proxy"] = c.no_proxy;
    const auto before = proxy.tunnels_to(c.host + ":" + sandbox_port());
    auto status = program_.run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(last_line(status.out), c.excluded ? "proxy          not used: no_proxy excludes " + c.host + "\n" : proxy_line());
    EXPECT_EQ(proxy.tunnels_to(c.host + ":" + sandbox_port()) - before, c.excluded ? 0u : 1u);
  }
}

TEST_F(ThroughProxy, EachFailureHasItsLine) {
  tokens_ = Tokens::none;
  const std::string token = "corvel-dingtalk: transport: /v1.0/oauth2/accessToken: ";
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"nobody listens",
       [&] {
         use_proxy({}, "");
         const std::string url = program_.env["https_proxy"];
         proxy_.reset();
         program_.env["https_proxy"] = url;
       },
       token + "connecting to the proxy: Connection refused"},
      {"the proxy refuses", [&] { use_proxy({}, "").set_fault(Fault::Refuse); },
       token + "proxy refused the tunnel: 403 Forbidden"},
      {"the proxy answers 407", [&] { use_proxy({}, USER + ":" + PASSWORD + "@").set_fault(Fault::AuthenticationOnly); },
       token + "proxy refused the tunnel: 407 proxy authentication required"},
      {"no credentials", [&] { use_proxy({USER + ":" + PASSWORD}, ""); },
       token + "proxy refused the tunnel: 407 proxy authentication required"},
      {"wrong password", [&] { use_proxy({USER + ":" + PASSWORD}, USER + ":not-" + PASSWORD + "@"); },
       token + "proxy refused the tunnel: 407 proxy authentication required"},
      {"the proxy drops the connection", [&] { use_proxy({}, "").set_fault(Fault::Drop); },
       token + "the proxy closed the connection instead of opening a tunnel"},
      {"a malformed variable",
       [&] { program_.env["https_proxy"] = "http://" + USER + ":" + PASSWORD + "@127.0.0.1:99999"; },
       token + "https_proxy is not a usable proxy URL (the port is not a number from 1 to 65535): http://" + USER +
           ":***@127.0.0.1:99999"},
      {"TLS to the proxy", [&] { program_.env["https_proxy"] = "https://127.0.0.1:3128"; },
       token + "https_proxy is not a usable proxy URL (TLS to the proxy itself (https://) is not supported; use "
               "http://): https://127.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A failure at the proxy names it, without its credentials.
    const std::string url = program_.env["https_proxy"];
    const auto at = url.find('@');
    const std::string named =
        c.error.find("usable proxy URL") != std::string::npos
            ? ""
            : " (proxy " + url.substr(at == std::string::npos ? url.find("://") + 3 : at + 1) + ", from https_proxy)";
    auto sent = program_.run({"send", "staff-0001", "hi"});
    EXPECT_EQ(sent.status, 1);
    EXPECT_EQ(sent.out, "");
    // Nothing went out, so no disclosure is announced.
    EXPECT_EQ(sent.err, c.error + named + "\n");
  }
}

// A proxy password may hold any character a URL can carry; none of them lets it into what `status`
// or `send` print, whether the value parses or not.
TEST_F(ThroughProxy, NoPasswordInAnyOutputWhateverItHolds) {
  tokens_ = Tokens::none;
  const struct {
    std::string value;
    std::string password;
  } cases[] = {
      {"http://alice:s3cr/et@127.0.0.1:1", "s3cr/et"},
      {"http://alice:s3cr#et@127.0.0.1:1", "s3cr#et"},
      {"http://alice:s3cr?et@127.0.0.1:1", "s3cr?et"},
      {"http://alice:s3cr@et@127.0.0.1:1", "s3cr@et"},
      {"http://alice:s3cr:et@127.0.0.1:1", "s3cr:et"},
      {"http://alice:s3cr%2Fet@127.0.0.1:1", "s3cr%2Fet"},
      {"alice:s3cr/et@127.0.0.1:1", "s3cr/et"},
      {"http://:s3cr/et@127.0.0.1:1", "s3cr/et"},
      {"http://alice:s3cr/et@127.0.0.1:99999", "s3cr/et"},
      {"alice:s3cr://et@127.0.0.1:1", "s3cr://et"},
      {"http://al/ice:s3cret@127.0.0.1:1", "s3cret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    program_.env["https_proxy"] = c.value;
    for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"status", "--json"},
                                          {"send", "staff-0001", "hi"}}) {
      SCOPED_TRACE(testing::PrintToString(args));
      auto outcome = program_.run(args);
      EXPECT_NE(outcome.out + outcome.err, "");
      EXPECT_FALSE(outcome.out.contains(c.password)) << "the password is on standard output";
      EXPECT_FALSE(outcome.err.contains(c.password)) << "the password is on standard error";
    }
  }
}

}  // namespace
}  // namespace corvel_dingtalk
