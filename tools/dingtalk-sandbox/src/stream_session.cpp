#include "stream_session.hpp"

#include <algorithm>
#include <deque>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace dingtalk_sandbox {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// One stream client. Two coroutines share the socket, as Beast allows: `run` reads (and through
// Beast answers WebSocket pings), `write_loop` writes what the control interface queued, one
// message at a time. "Silence" takes the TCP socket out of the WebSocket stream and keeps it open
// untouched, so the client sees neither data, nor pongs, nor an end of stream.
template <class Stream>
class StreamSession final : public StreamPeer, public std::enable_shared_from_this<StreamSession<Stream>> {
 public:
  StreamSession(Stream stream, Sandbox& sandbox)
      : ws_(std::move(stream)), sandbox_(sandbox), wake_(ws_.get_executor()), held_(ws_.get_executor()) {}

  net::awaitable<void> run(http::request<http::string_body> upgrade, HttpRequest request) {
    websocket::stream_base::timeout timeouts{30s, websocket::stream_base::none(), false};
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "dingtalk-sandbox"); }));
    ws_.read_message_max(4 * 1024 * 1024);
    auto [accept_ec] = co_await ws_.async_accept(upgrade, use_tuple);
    if (accept_ec) {
      sandbox_.log("stream handshake failed: " + accept_ec.message());
      co_return;
    }
    id_ = sandbox_.begin_stream(this, request).connection;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) sandbox_.record_stream_ping(id_, std::string(payload));
      if (kind == websocket::frame_type::pong) sandbox_.record_stream_pong(id_, std::string(payload));
    });
    net::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), net::detached);

    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) break;
      if (ws_.got_text()) {
        sandbox_.record_stream_text(id_, beast::buffers_to_string(buffer.data()));
      } else {
        sandbox_.record_stream_binary(id_, size);
      }
    }
    done_ = true;
    wake_.cancel();
    while (silent_ && held_.is_open()) {
      wake_.expires_at(net::steady_timer::time_point::max());
      co_await wake_.async_wait(use_tuple);
    }
    sandbox_.end_stream(id_);
  }

  void send_text(std::string text) override { queue(Kind::Text, std::move(text)); }
  void send_ping(std::string payload) override { queue(Kind::Ping, std::move(payload)); }
  void send_close(std::string reason) override { queue(Kind::Close, std::move(reason)); }

  void drop() override {
    beast::error_code ec;
    if (silent_) {
      held_.close(ec);
      wake_.cancel();
    } else {
      beast::get_lowest_layer(ws_).socket().close(ec);
    }
  }

  void hold_output(bool held) override {
    output_held_ = held;
    wake_.cancel();
  }

  void go_silent() override {
    if (silent_ || done_) return;
    silent_ = true;
    outbox_.clear();
    sandbox_.mark_silent(id_);
    held_ = beast::get_lowest_layer(ws_).release_socket();  // cancels the pending read and write
    wake_.cancel();
  }

 private:
  enum class Kind { Text, Ping, Close };
  struct Outgoing {
    Kind kind;
    std::string data;
  };

  void queue(Kind kind, std::string data) {
    if (done_ || silent_) return;
    outbox_.push_back({kind, std::move(data)});
    wake_.cancel();
  }

  net::awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<StreamSession> self) {
    while (!done_ && !silent_) {
      if (outbox_.empty() || output_held_) {
        wake_.expires_at(net::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
        continue;
      }
      Outgoing next = std::move(outbox_.front());
      outbox_.pop_front();
      beast::error_code ec;
      if (next.kind == Kind::Text) {
        ws_.text(true);
        std::tie(ec, std::ignore) = co_await ws_.async_write(net::buffer(next.data), use_tuple);
      } else if (next.kind == Kind::Ping) {
        websocket::ping_data payload;
        payload.assign(next.data.data(), std::min<std::size_t>(next.data.size(), payload.max_size()));
        std::tie(ec) = co_await ws_.async_ping(payload, use_tuple);
      } else {
        websocket::close_reason reason(websocket::close_code::normal);
        reason.reason.assign(next.data.data(), std::min<std::size_t>(next.data.size(), reason.reason.max_size()));
        std::tie(ec) = co_await ws_.async_close(reason, use_tuple);
      }
      if (ec) break;
    }
  }

  websocket::stream<Stream> ws_;
  Sandbox& sandbox_;
  net::steady_timer wake_;  // cancelled to wake whichever coroutine waits
  tcp::socket held_;        // the TCP socket of a silent connection
  std::deque<Outgoing> outbox_;
  std::uint64_t id_ = 0;
  bool done_ = false;
  bool silent_ = false;
  bool output_held_ = false;  // hold_output: nothing leaves until released
};

}  // namespace

template <class Stream>
net::awaitable<void> run_stream(Stream stream, http::request<http::string_body> upgrade, HttpRequest request,
                                Sandbox& sandbox) {
  auto session = std::make_shared<StreamSession<Stream>>(std::move(stream), sandbox);
  co_await session->run(std::move(upgrade), std::move(request));
}

template net::awaitable<void> run_stream<beast::tcp_stream>(beast::tcp_stream, http::request<http::string_body>,
                                                            HttpRequest, Sandbox&);
template net::awaitable<void> run_stream<beast::ssl_stream<beast::tcp_stream>>(beast::ssl_stream<beast::tcp_stream>,
                                                                               http::request<http::string_body>,
                                                                               HttpRequest, Sandbox&);

}  // namespace dingtalk_sandbox
