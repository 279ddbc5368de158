#pragma once

// The connection step every HTTP exchange of the transport shares: resolve, connect, and for
// https the TLS handshake with the peer's certificate verified, each step bounded in time.

#include "comms_adapter/dingtalk/endpoint.hpp"
#include "comms_adapter/dingtalk/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace comms_adapter::dingtalk {

// A connected stream to one endpoint: plain TCP, or TLS after a verified handshake.
struct Connection {
  std::shared_ptr<net::ssl::context> tls_context;  // outlives `tls`
  std::unique_ptr<boost::beast::tcp_stream> plain;
  std::unique_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls;

  // The TCP layer, which carries the time limits.
  boost::beast::tcp_stream& socket() { return tls ? tls->next_layer() : *plain; }

  // `use(stream)` with the stream to talk on; both calls must give the same type.
  template <class Use>
  auto with_stream(Use&& use) {
    return tls ? use(*tls) : use(*plain);
  }
};

net::awaitable<std::expected<Connection, HttpFailure>> connect(const Endpoint& origin,
                                                               const std::optional<std::filesystem::path>& ca_file,
                                                               std::chrono::seconds step_timeout);

// "{step}: {why}".
std::unexpected<HttpFailure> failure(std::string_view step, std::string_view why);

// The error's text; a time-out says how long it waited.
std::string reason(const boost::system::error_code& ec, std::chrono::seconds timeout);

}  // namespace comms_adapter::dingtalk
