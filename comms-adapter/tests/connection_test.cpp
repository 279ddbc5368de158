// The connection step's name resolution, behind its lookup seam: a lookup that never answers
// costs the step's time limit and no more, and neither the runtime nor the test waits for it.

#include "../src/dingtalk/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

namespace comms_adapter::dingtalk {
namespace {

using namespace std::chrono_literals;
using tcp = net::ip::tcp;

net::awaitable<std::string> failure_of(const Endpoint& target, const ConnectionOptions& options) {
  auto connected = co_await connect_plain(target, options);
  co_return connected ? "connected" : connected.error();
}

// Why connecting failed; "connected" when it did not.
std::string connect_once(const Endpoint& target, const ConnectionOptions& options) {
  net::io_context io;
  std::string result;
  net::co_spawn(io, failure_of(target, options), [&](std::exception_ptr, std::string failure) { result = failure; });
  io.run();
  return result;
}

TEST(Connection, ALookupThatNeverAnswersTimesOutAsAStep) {
  const struct {
    std::string name;
    ProxyEnvironment proxies;
    std::string error;
  } cases[] = {
      {"direct", {}, "resolving the host: timed out after 50 ms"},
      {"through a proxy", {{{"http_proxy", "http://proxy.invalid:3128"}}},
       "resolving the proxy: timed out after 50 ms (proxy proxy.invalid:3128, from http_proxy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ConnectionOptions options;
    options.proxies = c.proxies;
    options.step_timeout = 50ms;
    options.lookup = [released](const std::string&, const std::string&)
        -> std::expected<std::vector<tcp::endpoint>, std::string> {
      released.wait();
      return std::vector<tcp::endpoint>{};
    };
    const auto failure = connect_once(Endpoint{false, "dingtalk.invalid", "80", ""}, options);
    release.set_value();
    EXPECT_EQ(failure, c.error);
  }
}

TEST(Connection, UsesTheLookupsAnswer) {
  net::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint nobody = closed.local_endpoint();
  closed.close();
  ConnectionOptions options;
  std::string asked;
  options.lookup = [&](const std::string& host, const std::string& port)
      -> std::expected<std::vector<tcp::endpoint>, std::string> {
    asked = host + ":" + port;
    return std::vector<tcp::endpoint>{nobody};
  };
  EXPECT_EQ(connect_once(Endpoint{false, "sandbox.test", "8080", ""}, options), "connecting: Connection refused");
  EXPECT_EQ(asked, "sandbox.test:8080");
}

}  // namespace
}  // namespace comms_adapter::dingtalk
