#pragma once

// The one way the DingTalk transport opens a connection, for every HTTP request and the stream
// socket alike: resolve the name, raced with the step's time limit → TCP connect → a CONNECT
// tunnel when a proxy applies → TLS with SNI and host-name verification of the real target,
// never of the proxy. Each step is bounded by `step_timeout`.
//
// Name resolution. getaddrinfo cannot be interrupted, so it runs on a thread of its own that the
// connection stops waiting for when the time is up; the thread finishes in the background and
// its answer is dropped. Neither the runtime nor the process waits for it.

#include "comms_adapter/dingtalk/endpoint.hpp"
#include "comms_adapter/dingtalk/proxy.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comms_adapter::dingtalk {

namespace net = boost::asio;

// The User-Agent of every HTTP request the program makes.
inline constexpr std::string_view HTTP_USER_AGENT = "corvel-dingtalk/0.1.0";

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A blocking name lookup: the addresses of `host` on `port`, or the resolver's reason.
using HostLookup = std::function<std::expected<std::vector<net::ip::tcp::endpoint>, std::string>(
    const std::string& host, const std::string& port)>;

// getaddrinfo.
std::expected<std::vector<net::ip::tcp::endpoint>, std::string> system_lookup(const std::string& host,
                                                                              const std::string& port);

struct ConnectionOptions {
  std::optional<std::filesystem::path> ca_file;  // extra trust anchors (tls.hpp)
  ProxyEnvironment proxies;
  std::chrono::milliseconds step_timeout{30'000};
  HostLookup lookup = system_lookup;
};

// "timed out after 30 s" for a time-out (milliseconds when not whole seconds), else the error's text.
std::string step_failure(const boost::system::error_code& ec, std::chrono::milliseconds timeout);

// A TCP connection to `target`, tunnelled when a proxy applies. Errors name the step:
// "resolving the host: …", "connecting: …", "resolving the proxy: …", "connecting to the proxy: …",
// "proxy refused the tunnel: 407 proxy authentication required", or a proxy variable's fault.
net::awaitable<std::expected<PlainStream, std::string>> connect_plain(const Endpoint& target,
                                                                      const ConnectionOptions& options);

// As connect_plain, then the TLS handshake with `target` ("setting up TLS: …", "TLS handshake: …").
net::awaitable<std::expected<TlsStream, std::string>> connect_tls(const Endpoint& target,
                                                                  const ConnectionOptions& options);

}  // namespace comms_adapter::dingtalk
