#include "connect_proxy/connect_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

namespace connect_proxy {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

std::string basic(const std::string& credentials) {
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

// Copies from `from` to `to` until either side ends.
net::awaitable<void> relay(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> chunk;
  for (;;) {
    auto [read_ec, read] = co_await from.async_read_some(net::buffer(chunk), use_tuple);
    if (read_ec) co_return;
    auto [write_ec, written] = co_await net::async_write(to, net::buffer(chunk.data(), read), use_tuple);
    if (write_ec) co_return;
  }
}

net::awaitable<void> answer(tcp::socket& client, http::status status) {
  http::response<http::empty_body> response{status, 11};
  if (status == http::status::proxy_authentication_required) {
    response.set(http::field::proxy_authenticate, "Basic realm=\"connect-proxy\"");
  }
  response.keep_alive(false);
  response.prepare_payload();
  co_await http::async_write(client, response, use_tuple);
}

}  // namespace

struct ConnectProxy::Impl {
  ProxyOptions options;
  net::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::atomic<Fault> fault{Fault::None};
  mutable std::mutex mutex;
  std::map<std::string, std::size_t> tunnels;  // guarded by mutex
  std::size_t authentication_refusals = 0;     // guarded by mutex
  std::thread thread;

  net::awaitable<void> serve(tcp::socket client) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [read_ec, read] = co_await http::async_read_header(client, buffer, parser, use_tuple);
    if (read_ec) co_return;
    const auto& request = parser.get();
    const Fault now = fault.load();
    if (now == Fault::Drop) co_return;
    if (request.method() != http::verb::connect) co_return co_await answer(client, http::status::method_not_allowed);
    if (now == Fault::Refuse) co_return co_await answer(client, http::status::forbidden);
    const auto given = request[http::field::proxy_authorization];
    const bool authorised =
        !options.credentials || std::string(given.data(), given.size()) == basic(*options.credentials);
    if (now == Fault::AuthenticationOnly || !authorised) {
      if (!authorised) {
        std::lock_guard lock(mutex);
        ++authentication_refusals;
      }
      co_return co_await answer(client, http::status::proxy_authentication_required);
    }

    const std::string target(request.target().data(), request.target().size());
    const auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    // Kept out of the co_await expression: GCC 12 mishandles temporaries of a conditional there.
    const std::string port = colon == std::string::npos ? std::string() : target.substr(colon + 1);
    tcp::resolver resolver(client.get_executor());
    auto [resolve_ec, addresses] = co_await resolver.async_resolve(host, port, use_tuple);
    if (resolve_ec) co_return co_await answer(client, http::status::bad_gateway);
    tcp::socket upstream(client.get_executor());
    auto [connect_ec, peer] = co_await net::async_connect(upstream, addresses, use_tuple);
    if (connect_ec) co_return co_await answer(client, http::status::bad_gateway);
    {
      std::lock_guard lock(mutex);
      ++tunnels[target];
    }
    auto [write_ec, written] =
        co_await net::async_write(client, net::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
                                  use_tuple);
    if (write_ec) co_return;
    co_await (relay(client, upstream) || relay(upstream, client));
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, client] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      net::co_spawn(io, serve(std::move(client)), net::detached);
    }
  }
};

ConnectProxy::ConnectProxy(ProxyOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short ConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

void ConnectProxy::set_fault(Fault fault) { impl_->fault = fault; }

std::map<std::string, std::size_t> ConnectProxy::tunnels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnels;
}

std::size_t ConnectProxy::tunnels_to(const std::string& target) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->tunnels.find(target);
  return found == impl_->tunnels.end() ? 0 : found->second;
}

std::size_t ConnectProxy::authentication_refusals() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->authentication_refusals;
}

}  // namespace connect_proxy
