// The stream session over Beast's WebSocket client, plain (loopback only) or TLS.
//
// Idle rule. Beast's own idle timeout neither sends the empty keepalive ping at the right moment
// nor counts a peer's ping as traffic, so the session times its reads itself: one read is kept
// pending, and a timer wakes the session at the end of each idle interval. A read that completes
// cancels the timer; a ping or pong seen by the pending read only moves the deadline. Beast
// answers the peer's pings itself, with a pong carrying the same payload.

#include "stream_session.hpp"

#include "session_frame.hpp"
#include "connection.hpp"
#include "pending_acks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <string_view>

namespace comms_adapter::dingtalk {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using Ending = std::expected<void, std::string>;

std::unexpected<std::string> ended(std::string why) { return std::unexpected(std::move(why)); }

std::string reason(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

Ending read_ending(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) return ended("server closed the socket");
  if (ec == net::error::eof || ec == ssl::error::stream_truncated) return ended("socket closed");
  return ended("socket read: " + ec.message());
}

// The one pending read: its buffer and its completion, filled in by its handler.
struct PendingRead {
  beast::flat_buffer buffer;
  bool pending = false;
  bool done = false;
  boost::system::error_code ec;
};

// While the inbox is full nothing is read. The consumer drains the whole inbox at a time, so the
// wait polls: at first every millisecond (a burst that the consumer is about to drain), then less
// often, up to ROOM_POLL_LIMIT (a consumer that has no room itself, such as a journal that cannot
// be written).
constexpr auto ROOM_POLL_FIRST = std::chrono::milliseconds(1);
constexpr auto ROOM_POLL_LIMIT = std::chrono::milliseconds(64);

template <class Socket>
net::awaitable<boost::system::error_code> write_text(Socket& ws, const std::string& text) {
  ws.text(true);
  auto [ec, written] = co_await ws.async_write(net::buffer(text), use_tuple);
  co_return ec;
}

// Reads frames and writes their answers, and the acknowledgements `acks` is handed meanwhile, one
// write at a time: those wake the session through `timer`, which every wait here is on.
template <class Socket>
net::awaitable<Ending> read_loop(Socket& ws, Shared& shared, const StreamOptions& options, net::steady_timer& timer,
                                 PendingRead& read, PendingAcks& acks, const AckRoute& route) {
  beast::flat_buffer& buffer = read.buffer;
  bool idle = false;
  Clock::time_point deadline = Clock::now() + options.idle_interval;
  auto room_pause = ROOM_POLL_FIRST;
  // Beast would finish a server's close handshake inside the pending read and only then complete
  // it, waiting on a peer that may never end the connection; the close frame itself is the ending.
  bool server_closed = false;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    idle = false;
    deadline = Clock::now() + options.idle_interval;
    if (kind == websocket::frame_type::close) {
      server_closed = true;
      timer.cancel();
    }
  });

  for (;;) {
    if (server_closed) co_return ended("server closed the socket");
    if (read.done) {
      read.done = false;
      if (read.ec) co_return read_ending(read.ec);
      idle = false;
      deadline = Clock::now() + options.idle_interval;
      if (!ws.got_text()) {
        buffer.consume(buffer.size());
        continue;
      }
      // A flat buffer holds the message in one piece: it is read where it lies, not copied.
      const auto message = buffer.cdata();
      const Reaction reaction =
          react_to_text(std::string_view(static_cast<const char*>(message.data()), message.size()), shared, route);
      buffer.consume(buffer.size());
      if (reaction.rotate) co_return Ending{};
      if (reaction.ack) {
        if (auto write_ec = co_await write_text(ws, *reaction.ack)) {
          co_return ended(std::string(reaction.failure) + ": " + write_ec.message());
        }
      }
      continue;
    }
    // The next read is under way while acknowledgements are written.
    if (!read.pending && shared.has_room()) {
      room_pause = ROOM_POLL_FIRST;
      read.pending = true;
      ws.async_read(buffer, [&read, &timer](boost::system::error_code ec, std::size_t) {
        read.pending = false;
        read.done = true;
        read.ec = ec;
        timer.cancel();
      });
    }
    if (const std::string* frame_id = acks.front()) {
      const std::string ack = robot_ack(*frame_id);
      if (auto write_ec = co_await write_text(ws, ack)) co_return ended("robot ack: " + write_ec.message());
      acks.pop();
      continue;
    }
    if (!read.pending) {
      // The inbox is full: quiet by choice, not idle.
      timer.expires_after(room_pause);
      co_await timer.async_wait(use_tuple);
      room_pause = std::min(room_pause * 2, ROOM_POLL_LIMIT);
      idle = false;
      deadline = Clock::now() + options.idle_interval;
      continue;
    }
    timer.expires_at(deadline);
    co_await timer.async_wait(use_tuple);
    if (server_closed || read.done || acks.front()) continue;
    if (Clock::now() < deadline) continue;  // a ping or pong moved the deadline
    if (idle) co_return ended("no traffic for two idle intervals \u2014 stale connection");
    idle = true;
    auto [ping_ec] = co_await ws.async_ping({}, use_tuple);
    if (ping_ec) co_return ended("keepalive probe: " + ping_ec.message());
    deadline = Clock::now() + options.idle_interval;
  }
}

// Runs the read loop on an open socket, then closes it without a close message and waits for the
// pending read to give up, which the timer and the buffers of this frame outlive. The
// acknowledgements handed back for this session are written only while it lasts.
template <class Socket>
net::awaitable<Ending> serve(Socket& ws, Shared& shared, const StreamOptions& options, PendingAcks& acks) {
  net::steady_timer timer(co_await net::this_coro::executor);
  PendingRead read;
  const AckRoute route{options.acknowledge, acks.open(timer)};
  Ending ending = co_await read_loop(ws, shared, options, timer, read, acks, route);
  acks.close();
  ws.control_callback();
  beast::get_lowest_layer(ws).close();
  while (read.pending) {
    timer.expires_at(Clock::time_point::max());
    co_await timer.async_wait(use_tuple);
  }
  co_return ending;
}

template <class Socket>
net::awaitable<std::expected<void, std::string>> upgrade(Socket& ws, const Endpoint& endpoint,
                                                         const StreamOptions& options) {
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{options.handshake_timeout, websocket::stream_base::none(), false});
  const std::string target = endpoint.target.empty() ? "/" : endpoint.target;
  if (!is_request_target(target)) co_return std::unexpected("upgrade: the URL " + std::string(UNSENDABLE));
  auto [ec] = co_await ws.async_handshake(host_header(endpoint), target, use_tuple);
  if (ec) co_return std::unexpected("upgrade: " + reason(ec));
  co_return std::expected<void, std::string>{};
}

ConnectionOptions connection_options(const StreamOptions& options) {
  return ConnectionOptions{options.ca_file, options.proxies, options.handshake_timeout};
}

// Opens the socket to `endpoint` (plain or TLS, by its scheme), upgrades it and serves it.
template <class Stream>
net::awaitable<Ending> run_session(std::expected<Stream, std::string> connected, const Endpoint& endpoint,
                                   Shared& shared, const StreamOptions& options, PendingAcks& acks) {
  if (!connected) co_return ended("websocket connect: " + connected.error());
  websocket::stream<Stream> ws(std::move(*connected));
  if (auto upgraded = co_await upgrade(ws, endpoint, options); !upgraded) {
    co_return ended("websocket connect: " + upgraded.error());
  }
  shared.set_link(LinkLive{});
  co_return co_await serve(ws, shared, options, acks);
}

}  // namespace

net::awaitable<std::expected<void, std::string>> one_session(Api& api, Shared& shared, const StreamOptions& options,
                                                             PendingAcks& acks) {
  auto gateway = co_await api.register_gateway();
  if (!gateway) co_return ended("gateway: " + gateway.error().render());
  // The gateway's URL is taken as it is, the ticket appended unescaped.
  auto endpoint = parse_endpoint(gateway->endpoint + "?ticket=" + gateway->ticket);
  if (!endpoint) co_return ended("websocket connect: " + endpoint.error());
  if (!endpoint->tls && !is_loopback_host(endpoint->host)) {
    // The ticket would cross the network in clear.
    co_return ended("websocket connect: the gateway offered a plain ws:// endpoint off this machine \u2014 wss is required");
  }
  const ConnectionOptions connection = connection_options(options);
  if (endpoint->tls) {
    co_return co_await run_session(co_await connect_tls(*endpoint, connection), *endpoint, shared, options, acks);
  }
  co_return co_await run_session(co_await connect_plain(*endpoint, connection), *endpoint, shared, options, acks);
}

}  // namespace comms_adapter::dingtalk
