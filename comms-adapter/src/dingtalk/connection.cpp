#include "connection.hpp"

#include "tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <netdb.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace comms_adapter::dingtalk {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// The reason phrase of a refusal is the proxy's own text: only so much of it, printable, is shown.
constexpr std::size_t MAX_REASON_LENGTH = 80;

using Addresses = std::expected<std::vector<tcp::endpoint>, std::string>;
using Opened = std::expected<void, std::string>;

// A lookup running on its own thread, and whether anybody still waits for it. The waiter's timer
// is touched only under the mutex and only while the waiter has not gone.
struct PendingLookup {
  std::mutex mutex;
  bool abandoned = false;
  std::optional<Addresses> answer;
  net::steady_timer* wake = nullptr;
};

struct AbandonOnExit {
  std::shared_ptr<PendingLookup> pending;
  ~AbandonOnExit() {
    std::lock_guard lock(pending->mutex);
    pending->abandoned = true;
  }
};

net::awaitable<Addresses> resolve_within(const std::string& host, const std::string& port,
                                         const ConnectionOptions& options) {
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, options.step_timeout);
  auto pending = std::make_shared<PendingLookup>();
  pending->wake = &timer;
  AbandonOnExit waiting{pending};
  std::thread([pending, executor, lookup = options.lookup, host, port] {
    Addresses answer = lookup(host, port);
    std::lock_guard lock(pending->mutex);
    pending->answer = std::move(answer);
    if (pending->abandoned) return;
    net::post(executor, [pending] {
      std::lock_guard lock(pending->mutex);
      if (!pending->abandoned) pending->wake->cancel();
    });
  }).detach();
  co_await timer.async_wait(use_tuple);
  std::lock_guard lock(pending->mutex);
  if (!pending->answer) co_return std::unexpected(step_failure(beast::error::timeout, options.step_timeout));
  co_return std::move(*pending->answer);
}

std::string basic_credentials(const std::string& credentials) {
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

std::string printable(std::string_view text) {
  std::string shown;
  for (char c : text.substr(0, MAX_REASON_LENGTH)) {
    shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return shown;
}

std::string refusal(unsigned status, std::string_view reason) {
  if (status == 407) return "proxy refused the tunnel: 407 proxy authentication required";
  std::string text = "proxy refused the tunnel: " + std::to_string(status);
  if (!reason.empty()) text += " " + printable(reason);
  return text;
}

// Asks the proxy on `socket` for a tunnel to `target` and reads its answer's header. A 2xx answer
// has no body (RFC 9110, 9.3.6): what follows belongs to the target.
net::awaitable<Opened> open_tunnel(beast::tcp_stream& socket, const Endpoint& target, const ProxyServer& proxy,
                                   std::chrono::milliseconds timeout) {
  const bool v6 = target.host.find(':') != std::string::npos;
  const std::string authority = (v6 ? "[" + target.host + "]" : target.host) + ":" + target.port;
  http::request<http::empty_body> request{http::verb::connect, authority, 11};
  request.set(http::field::host, authority);
  if (proxy.credentials) request.set(http::field::proxy_authorization, basic_credentials(*proxy.credentials));
  socket.expires_after(timeout);
  auto [write_ec, written] = co_await http::async_write(socket, request, use_tuple);
  if (write_ec) co_return std::unexpected("asking the proxy for a tunnel: " + step_failure(write_ec, timeout));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  socket.expires_after(timeout);
  auto [read_ec, read] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
  if (read_ec == http::error::end_of_stream || read_ec == net::error::eof ||
      read_ec == net::error::connection_reset) {
    co_return std::unexpected("the proxy closed the connection instead of opening a tunnel");
  }
  if (read_ec) co_return std::unexpected("reading the proxy's answer: " + step_failure(read_ec, timeout));
  const auto& answer = parser.get();
  if (answer.result_int() / 100 != 2) {
    co_return std::unexpected(refusal(answer.result_int(), std::string_view(answer.reason().data(), answer.reason().size())));
  }
  if (buffer.size() != 0) co_return std::unexpected("the proxy sent data before the tunnel opened");
  co_return Opened{};
}

net::awaitable<Opened> open_tcp(beast::tcp_stream& socket, const Endpoint& target, const ConnectionOptions& options) {
  auto route = proxy_route(options.proxies, target);
  if (!route) co_return std::unexpected(std::move(route.error()));
  const ProxyServer* proxy = route->server ? &*route->server : nullptr;
  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;

  // A failure on the way through a proxy names it (never its credentials): which one the
  // environment chose is not always plain.
  auto named = [&](std::string error) {
    if (!proxy) return error;
    const bool v6 = host.find(':') != std::string::npos;
    return error + " (proxy " + (v6 ? "[" + host + "]" : host) + ":" + port + ", from " + proxy->variable + ")";
  };
  auto addresses = co_await resolve_within(host, port, options);
  if (!addresses) {
    co_return std::unexpected(named((proxy ? "resolving the proxy: " : "resolving the host: ") + addresses.error()));
  }
  socket.expires_after(options.step_timeout);
  auto [connect_ec, peer] = co_await socket.async_connect(*addresses, use_tuple);
  if (connect_ec) {
    co_return std::unexpected(
        named((proxy ? "connecting to the proxy: " : "connecting: ") + step_failure(connect_ec, options.step_timeout)));
  }
  if (proxy) {
    auto tunnel = co_await open_tunnel(socket, target, *proxy, options.step_timeout);
    if (!tunnel) co_return std::unexpected(named(std::move(tunnel.error())));
  }
  // Requests and acknowledgements are small and must leave at once: Nagle's algorithm would hold
  // one back until the peer's TCP acknowledgement of the previous one arrives.
  boost::system::error_code no_delay_ec;
  socket.socket().set_option(tcp::no_delay(true), no_delay_ec);
  co_return Opened{};
}

}  // namespace

std::expected<std::vector<tcp::endpoint>, std::string> system_lookup(const std::string& host,
                                                                     const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    return std::unexpected(status == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(status)));
  }
  std::vector<tcp::endpoint> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    tcp::endpoint address;
    std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
    address.resize(entry->ai_addrlen);
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

std::string step_failure(const boost::system::error_code& ec, std::chrono::milliseconds timeout) {
  if (ec != beast::error::timeout) return ec.message();
  if (timeout.count() % 1000 == 0) return "timed out after " + std::to_string(timeout.count() / 1000) + " s";
  return "timed out after " + std::to_string(timeout.count()) + " ms";
}

net::awaitable<std::expected<PlainStream, std::string>> connect_plain(const Endpoint& target,
                                                                      const ConnectionOptions& options) {
  PlainStream socket(co_await net::this_coro::executor);
  if (auto opened = co_await open_tcp(socket, target, options); !opened) co_return std::unexpected(opened.error());
  co_return std::move(socket);
}

net::awaitable<std::expected<TlsStream, std::string>> connect_tls(const Endpoint& target,
                                                                  const ConnectionOptions& options) {
  auto context = client_tls_context(options.ca_file);
  if (!context) co_return std::unexpected("setting up TLS: " + context.error());
  TlsStream stream(co_await net::this_coro::executor, **context);
  if (auto prepared = prepare_client_tls(stream.native_handle(), target.host); !prepared) {
    co_return std::unexpected("setting up TLS: " + prepared.error());
  }
  if (auto opened = co_await open_tcp(stream.next_layer(), target, options); !opened) {
    co_return std::unexpected(opened.error());
  }
  stream.next_layer().expires_after(options.step_timeout);
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (handshake_ec) {
    co_return std::unexpected("TLS handshake: " + (handshake_ec == beast::error::timeout
                                                       ? step_failure(handshake_ec, options.step_timeout)
                                                       : describe_tls_failure(handshake_ec, stream.native_handle())));
  }
  co_return std::move(stream);
}

}  // namespace comms_adapter::dingtalk
