#include "comms_adapter/dingtalk/http_client.hpp"

#include "connection.hpp"
#include "tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>

namespace comms_adapter::dingtalk {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::string_view USER_AGENT = "corvel-dingtalk/0.1.0";

using Answer = std::expected<HttpAnswer, HttpFailure>;
using Request = http::request<http::string_body>;

// Control characters would end the header line early and let the value inject headers.
bool sendable_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

Request build_request(const Endpoint& origin, const std::string& path, std::string json_body,
                      const std::optional<HttpHeader>& header) {
  Request request{http::verb::post, origin.target + path, 11};
  request.set(http::field::host, host_header(origin));
  request.set(http::field::user_agent, USER_AGENT);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "application/json");
  if (header) request.set(header->name, header->value);
  request.keep_alive(false);
  request.body() = std::move(json_body);
  request.prepare_payload();
  return request;
}

// Writes the request and reads the whole answer on a connected stream, plain or TLS; `socket` is
// the TCP layer that carries the time limit.
template <class Stream>
net::awaitable<Answer> exchange(Stream& stream, beast::tcp_stream& socket, const Request& request,
                                std::chrono::seconds timeout) {
  socket.expires_after(timeout);
  auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple);
  if (write_ec) co_return failure("sending the request", reason(write_ec, timeout));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  socket.expires_after(timeout);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, response, use_tuple);
  if (read_ec) co_return failure("reading the answer", reason(read_ec, timeout));
  co_return HttpAnswer{response.result_int(), std::move(response.body())};
}

}  // namespace

std::unexpected<HttpFailure> failure(std::string_view step, std::string_view why) {
  return std::unexpected(HttpFailure{std::string(step) + ": " + std::string(why)});
}

std::string reason(const boost::system::error_code& ec, std::chrono::seconds timeout) {
  if (ec == beast::error::timeout) return "timed out after " + std::to_string(timeout.count()) + " s";
  return ec.message();
}

net::awaitable<std::expected<Connection, HttpFailure>> connect(const Endpoint& origin,
                                                               const std::optional<std::filesystem::path>& ca_file,
                                                               std::chrono::seconds step_timeout) {
  Connection connection;
  if (origin.tls) {
    auto context = client_tls_context(ca_file);
    if (!context) co_return failure("setting up TLS", context.error());
    connection.tls_context = std::move(*context);
  }

  auto executor = co_await net::this_coro::executor;
  // Name resolution runs in getaddrinfo, which cannot be interrupted; the system resolver's own
  // time-outs bound it.
  tcp::resolver resolver(executor);
  auto [resolve_ec, addresses] = co_await resolver.async_resolve(origin.host, origin.port, use_tuple);
  if (resolve_ec) co_return failure("resolving the host", resolve_ec.message());

  if (!connection.tls_context) {
    connection.plain = std::make_unique<beast::tcp_stream>(executor);
    beast::tcp_stream& socket = *connection.plain;
    socket.expires_after(step_timeout);
    auto [connect_ec, peer] = co_await socket.async_connect(addresses, use_tuple);
    if (connect_ec) co_return failure("connecting", reason(connect_ec, step_timeout));
    co_return std::move(connection);
  }

  connection.tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, *connection.tls_context);
  auto& stream = *connection.tls;
  if (auto prepared = prepare_client_tls(stream.native_handle(), origin.host); !prepared) {
    co_return failure("setting up TLS", prepared.error());
  }
  beast::tcp_stream& socket = stream.next_layer();
  socket.expires_after(step_timeout);
  auto [connect_ec, peer] = co_await socket.async_connect(addresses, use_tuple);
  if (connect_ec) co_return failure("connecting", reason(connect_ec, step_timeout));
  socket.expires_after(step_timeout);
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (handshake_ec) {
    co_return failure("TLS handshake", handshake_ec == beast::error::timeout
                                           ? reason(handshake_ec, step_timeout)
                                           : describe_tls_failure(handshake_ec, stream.native_handle()));
  }
  co_return std::move(connection);
}

HttpClient::HttpClient(std::expected<Endpoint, std::string> origin, std::optional<std::filesystem::path> ca_file,
                       std::chrono::seconds step_timeout)
    : origin_(std::move(origin)), ca_file_(std::move(ca_file)), step_timeout_(step_timeout) {}

net::awaitable<std::expected<HttpAnswer, HttpFailure>> HttpClient::post(std::string path, std::string json_body,
                                                                        std::optional<HttpHeader> header) const {
  if (!origin_) co_return std::unexpected(HttpFailure{origin_.error()});
  const Endpoint& origin = *origin_;
  if (header && !sendable_header_value(header->value)) {
    co_return failure("building the request", "the " + header->name + " header holds characters it cannot carry");
  }
  const Request request = build_request(origin, path, std::move(json_body), header);
  auto connection = co_await connect(origin, ca_file_, step_timeout_);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await connection->with_stream(
      [&](auto& stream) { return exchange(stream, connection->socket(), request, step_timeout_); });
}

}  // namespace comms_adapter::dingtalk
