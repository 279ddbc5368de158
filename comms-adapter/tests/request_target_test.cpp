// Targets that come off the wire (a session webhook, a download URL) reach the request line only
// when a request can carry them as they are, and a session webhook only below the base's path as a
// server resolves it.

#include "comms_adapter/dingtalk/endpoint.hpp"
#include "comms_adapter/dingtalk/http_client.hpp"
#include "comms_adapter/dingtalk/http_download.hpp"
#include "comms_adapter/dingtalk/session_webhook.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace comms_adapter::dingtalk {
namespace {

using tcp = net::ip::tcp;

const std::string INJECTION = " HTTP/1.1\r\nX-Injected: yes\r\nX-Pad: z";

struct TargetCase {
  std::string name;
  std::string target;
  bool sendable;
};

// Each hostile form, and the escapes and characters that are plain URL syntax.
const std::vector<TargetCase>& target_cases() {
  static const std::vector<TargetCase> cases = {
      {"CR LF: a header injected", "/oapi/robot/sendBySession?session=abc" + INJECTION, false},
      {"CR", "/a\rb", false},
      {"LF", "/a\nb", false},
      {"space", "/a b", false},
      {"tab", "/a\tb", false},
      {"NUL", std::string("/a\0b", 4), false},
      {"DEL", "/a\x7f", false},
      {"non-ASCII", "/\xe6\x8a\xa5", false},
      {"fragment", "/a#b", false},
      {"backslash", "/a\\b", false},
      {"a bad escape", "/a%zz", false},
      {"a cut escape", "/a%4", false},
      {"a lone %", "/a%", false},
      {"no leading slash", "?session=x", false},
      {"empty", "", false},
      {"an escaped CR LF is text", "/a%0d%0aX-Injected:%20yes", true},
      {"escapes in a query", "/files/x?Signature=ab%2Bc%3D&Expires=1", true},
      {"every other character a path may hold", "/a:b@c!$&'()*+,;=-._~/?x=/?", true},
      {"the root", "/", true},
  };
  return cases;
}

TEST(RequestTarget, OnlyWhatARequestLineCanCarry) {
  for (const auto& c : target_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_request_target(c.target), c.sendable);
  }
}

// A listener that is never answered: a request that connected would wait on it, not fail.
struct SilentListener {
  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::string port = std::to_string(acceptor.local_endpoint().port());
  bool was_connected() {
    boost::system::error_code ec;
    acceptor.non_blocking(true);
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    return !ec;
  }
};

template <class Result>
Result run_on(net::io_context& io, net::awaitable<Result> task) {
  Result result{};
  net::co_spawn(io, std::move(task), [&](std::exception_ptr, Result done) { result = std::move(done); });
  io.run();
  io.restart();
  return result;
}

struct NoSink final : DownloadSink {
  std::expected<bool, std::string> begin(const DownloadHead&) override { return false; }
  std::expected<void, std::string> write(std::string_view) override { return {}; }
};

TEST(RequestTarget, TheClientAndTheDownloadRefuseBeforeConnecting) {
  SilentListener listener;
  const Endpoint origin{false, "127.0.0.1", listener.port, ""};
  const HttpClient client(origin, std::nullopt, std::chrono::seconds(30));
  for (const auto& c : target_cases()) {
    if (c.sendable) continue;
    SCOPED_TRACE(c.name);
    // The client's callers append a path to the origin's; the download takes a whole URL, where
    // a target without its leading "/" would be part of the authority.
    auto posted = run_on(listener.io, [&]() -> net::awaitable<std::string> {
      auto answer = co_await client.post(c.target, "{}", std::nullopt);
      co_return answer ? "answered" : answer.error().description;
    }());
    EXPECT_EQ(posted, "building the request: the URL " + std::string(UNSENDABLE));
    if (c.target.starts_with('/')) {
      auto fetched = run_on(listener.io, [&]() -> net::awaitable<std::string> {
        NoSink sink;
        auto done = co_await download("http://127.0.0.1:" + listener.port + c.target, DownloadOptions{}, sink);
        co_return done ? "downloaded" : done.error();
      }());
      EXPECT_EQ(fetched, "the download URL " + std::string(UNSENDABLE));
    }
    EXPECT_FALSE(listener.was_connected());
  }
}

TEST(SessionWebhookPath, IsResolvedAsAServerResolvesIt) {
  using Segments = std::vector<std::string>;
  const struct {
    std::string path;
    std::optional<Segments> expected;
  } cases[] = {
      {"/oapi/robot/sendBySession", Segments{"oapi", "robot", "sendBySession"}},
      {"/oapi/./robot/x/../sendBySession", Segments{"oapi", "robot", "sendBySession"}},
      {"/oapi/../v1.0/robot", Segments{"v1.0", "robot"}},
      {"/oapi/%2e%2e/v1.0", Segments{"v1.0"}},
      {"/oapi/%2E%2e/v1.0", Segments{"v1.0"}},
      {"/oapi/.%2E/v1.0", Segments{"v1.0"}},
      {"/oapi/%2e/robot", Segments{"oapi", "robot"}},
      {"/../../etc", Segments{"etc"}},
      {"/%6Fapi/%72obot", Segments{"oapi", "robot"}},
      {"/oapi/a%20b%0d%0a", Segments{"oapi", "a%20b%0D%0A"}},
      {"/oapi/..%2fv1.0", std::nullopt},
      {"/oapi/..%2Fv1.0", std::nullopt},
      {"/oapi/..%5cv1.0", std::nullopt},
      {"/oapi//robot", std::nullopt},
      {"//oapi/robot", std::nullopt},
      {"/oapi/robot/", std::nullopt},
      // A configured base is not checked as a request target first: an escape cut short is refused.
      {"/oapi%", std::nullopt},
      {"/oapi/%4", std::nullopt},
      {"/oapi/%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalised_path(c.path), c.expected);
  }
}

TEST(SessionWebhookPath, OnlyBelowTheBaseByWholeSegments) {
  const Endpoint base{false, "127.0.0.1", "9", "/oapi"};
  const std::string at = "http://127.0.0.1:9";
  const std::string off = "the message's session webhook is not on 127.0.0.1:9; not posting to it";
  const std::string malformed = "the message's session webhook is not a well-formed URL; not posting to it";
  const struct {
    std::string url;
    std::string outcome;  // the error, or "posts to {target below the base}"
  } cases[] = {
      {at + "/oapi/robot/sendBySession?session=s", "posts to /robot/sendBySession?session=s"},
      {at + "/oapi/robot/./x/../sendBySession?session=s", "posts to /robot/sendBySession?session=s"},
      {at + "/%6fapi/robot/sendBySession?session=%0d%0a", "posts to /robot/sendBySession?session=%0d%0a"},
      {at + "/oapi/robot/sendBySession?session=abc" + INJECTION, malformed},
      {at + "/oapi/robot/sendBySession?session=a\tb", malformed},
      {at + "/oapi/robot/sendBySession?session=\xe6\x8a\xa5", malformed},
      {at + "/oapi/robot/sendBySession#x", malformed},
      {at + "/oapi\\..\\v1.0/robot/groupMessages/send", malformed},
      {at + "/oapi/../v1.0/robot/groupMessages/send", off},
      {at + "/oapi/%2e%2e/v1.0/robot/groupMessages/send", off},
      {at + "/oapi/%2E%2E/v1.0/robot/groupMessages/send", off},
      {at + "/oapi/robot/../../v1.0/robot/groupMessages/send", off},
      {at + "/oapi/..%2fv1.0/robot/groupMessages/send", off},
      {at + "/oapi/..%5Cv1.0/robot/groupMessages/send", off},
      {at + "/oapi//robot/sendBySession", off},
      {at + "//oapi/robot/sendBySession", off},
      {at + "/oapix/robot/sendBySession", off},
      {at + "/oapi", off},
      {at + "/oapi/", off},
      {at + "/oapi?session=s", off},
      {"http://127.0.0.1:9@evil.example/oapi/robot/sendBySession", off},
      {"http://evil@127.0.0.1:9/oapi/robot/sendBySession", off},
      {"http://127.0.0.2:9/oapi/robot/sendBySession", off},
      {"http://localhost:9/oapi/robot/sendBySession", off},
      {"http://127.0.0.1:10/oapi/robot/sendBySession", off},
      {"https://127.0.0.1:9/oapi/robot/sendBySession", off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto webhook = SessionWebhook::open(c.url, base, HttpClient(base, std::nullopt));
    EXPECT_EQ(webhook ? "posts to " + webhook->target() : webhook.error(), c.outcome);
  }
}

}  // namespace
}  // namespace comms_adapter::dingtalk
