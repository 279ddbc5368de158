#include "server.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "stream_session.hpp"

namespace dingtalk_sandbox {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// Room for a 20 MB media upload and its multipart framing.
constexpr std::size_t BODY_LIMIT = 21 * 1024 * 1024;

HttpRequest convert(const http::request<http::string_body>& message, bool secure) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  request.body = message.body();
  request.secure = secure;
  return request;
}

http::response<http::string_body> response_for(const HttpAnswer& answer, unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  response.set(http::field::server, "dingtalk-sandbox");
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

template <class Stream>
net::awaitable<void> write_answer(Stream& stream, const HttpAnswer& answer, unsigned version, bool keep_alive,
                                  beast::error_code& ec) {
  auto response = response_for(answer, version, keep_alive);
  std::tie(ec, std::ignore) = co_await http::async_write(stream, response, use_tuple);
}

// The whole head with the full Content-Length, then only the first `cut_after` bytes of the body:
// a transfer cut off half-way.
template <class Stream>
net::awaitable<void> write_cut_answer(Stream& stream, const HttpAnswer& answer, unsigned version) {
  auto response = response_for(answer, version, false);
  http::response_serializer<http::string_body> serializer{response};
  auto [head_ec, head_written] = co_await http::async_write_header(stream, serializer, use_tuple);
  if (head_ec) co_return;
  const std::size_t size = std::min(*answer.cut_after, answer.body.size());
  co_await net::async_write(stream, net::buffer(answer.body.data(), size), use_tuple);
}

// Ends a connection politely: TLS close_notify (bounded in time) and a TCP shutdown.
net::awaitable<void> finish(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}
net::awaitable<void> finish(beast::ssl_stream<beast::tcp_stream>& stream) {
  beast::get_lowest_layer(stream).expires_after(5s);
  co_await stream.async_shutdown(use_tuple);
}

template <class Stream>
net::awaitable<void> serve_http(Stream stream, beast::flat_buffer buffer, bool secure, Sandbox& sandbox) {
  for (;;) {
    beast::get_lowest_layer(stream).expires_after(10min);
    http::request_parser<http::string_body> parser;
    parser.body_limit(BODY_LIMIT);
    auto [ec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) break;  // the client closed, timed out, or sent something that is not HTTP
    auto message = parser.release();
    HttpRequest request = convert(message, secure);

    const bool upgrade = beast::websocket::is_upgrade(message);
    HttpAnswer answer;
    if (upgrade) {
      auto refusal = sandbox.admit_stream(request);
      if (!refusal) {
        beast::get_lowest_layer(stream).expires_never();
        co_await run_stream(std::move(stream), std::move(message), std::move(request), sandbox);
        co_return;
      }
      answer = std::move(*refusal);
    } else {
      answer = sandbox.handle(request);
    }
    if (answer.delay.count() > 0) {
      beast::get_lowest_layer(stream).expires_never();
      net::steady_timer timer(co_await net::this_coro::executor, answer.delay);
      co_await timer.async_wait(use_tuple);
    }
    if (answer.drop) {
      beast::get_lowest_layer(stream).close();
      co_return;
    }
    beast::get_lowest_layer(stream).expires_after(30s);
    if (answer.cut_after) {
      co_await write_cut_answer(stream, answer, message.version());
      beast::get_lowest_layer(stream).close();
      co_return;
    }
    const bool keep_alive = message.keep_alive() && !upgrade;
    co_await write_answer(stream, answer, message.version(), keep_alive, ec);
    if (ec) co_return;
    if (!keep_alive) break;
  }
  co_await finish(stream);
}

// One accepted connection. With a certificate, the first bytes decide between TLS and plain HTTP:
// plain HTTP then reaches only the control interface (Sandbox::handle refuses the rest).
net::awaitable<void> serve_connection(tcp::socket socket, ssl::context* tls, Sandbox& sandbox) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  if (tls) {
    stream.expires_after(30s);
    auto [ec, is_tls] = co_await beast::async_detect_ssl(stream, buffer, use_tuple);
    if (ec) co_return;
    if (is_tls) {
      beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
      auto [handshake_ec, used] =
          co_await secure.async_handshake(ssl::stream_base::server, buffer.data(), use_tuple);
      if (handshake_ec) {
        sandbox.log("TLS handshake failed: " + handshake_ec.message());
        co_return;
      }
      buffer.consume(used);
      co_await serve_http(std::move(secure), std::move(buffer), true, sandbox);
      co_return;
    }
  }
  co_await serve_http(std::move(stream), std::move(buffer), false, sandbox);
}

void report(Sandbox& sandbox, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    sandbox.log(std::string("connection failed: ") + e.what());
  }
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, ssl::context* tls, Sandbox& sandbox) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      continue;
    }
    // Frames go out as they are pushed, as a gateway's do, not held back for Nagle's algorithm.
    socket.set_option(tcp::no_delay(true), ec);
    net::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), tls, sandbox),
                  [&sandbox](std::exception_ptr error) { report(sandbox, error); });
  }
}

}  // namespace

int serve(Sandbox& sandbox, const ListenOptions& options) {
  net::io_context context{1};
  // Before the port opens: whoever sees it open may stop us at once, and that must exit 0.
  net::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) { context.stop(); });

  std::optional<ssl::context> tls;
  if (!options.tls_cert.empty()) {
    tls.emplace(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    tls->use_certificate_chain_file(options.tls_cert, ec);
    if (ec) {
      std::fprintf(stderr, "dingtalk-sandbox: cannot use the certificate %s: %s\n", options.tls_cert.c_str(),
                   ec.message().c_str());
      return 2;
    }
    tls->use_private_key_file(options.tls_key, ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "dingtalk-sandbox: cannot use the key %s: %s\n", options.tls_key.c_str(), ec.message().c_str());
      return 2;
    }
  }

  tcp::acceptor acceptor(context);
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4(options.address, ec), options.port);
  if (ec) {
    std::fprintf(stderr, "dingtalk-sandbox: --address %s is not an IPv4 address\n", options.address.c_str());
    return 2;
  }
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "dingtalk-sandbox: cannot listen on %s:%u: %s\n", options.address.c_str(), options.port,
                 ec.message().c_str());
    return 2;
  }
  sandbox.set_origin(tls.has_value(), options.address, acceptor.local_endpoint().port());

  net::co_spawn(context, accept_loop(acceptor, tls ? &*tls : nullptr, sandbox),
                [&sandbox](std::exception_ptr error) { report(sandbox, error); });

  std::printf("%s\n", sandbox.base_url().c_str());
  std::fflush(stdout);
  sandbox.log("serving " + sandbox.base_url() + " (control interface under /_sandbox/)");
  context.run();
  return 0;
}

}  // namespace dingtalk_sandbox
