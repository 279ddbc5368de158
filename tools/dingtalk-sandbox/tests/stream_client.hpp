#pragma once

// The test side of the sandbox's stream: a registration for a ticket, a small Beast WebSocket
// client (plain or TLS) and the acknowledgement a DingTalk client sends. Shared by the tests that
// need a connected stream client.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox_process.hpp"

namespace dingtalk_sandbox::stream_client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using dingtalk_sandbox::testing::SandboxProcess;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* ROBOT_TOPIC = "/v1.0/im/bot/messages/get";
constexpr const char* GATEWAY = "/v1.0/gateway/connections/open";

// An app's credentials; the sandbox's default app unless told.
struct AppCredentials {
  std::string client_id = "sandbox-client-id";
  std::string client_secret = "sandbox-client-secret";
};

inline Json gateway_request(const std::string& topic = ROBOT_TOPIC, const AppCredentials& app = {}) {
  return {{"clientId", app.client_id},
          {"clientSecret", app.client_secret},
          {"subscriptions", Json::array({{{"type", "CALLBACK"}, {"topic", topic}}})},
          {"ua", "corvel-dingtalk/0.1.0"}};
}

inline Json json_of(const std::string& text) {
  auto json = Json::parse(text, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << "not JSON: " << text;
  return json;
}

// The ticket of a fresh registration (plain HTTP).
inline std::string register_ticket(const SandboxProcess& sandbox, const std::string& topic = ROBOT_TOPIC,
                                   const AppCredentials& app = {}) {
  auto reply = sandbox.request("POST", GATEWAY, gateway_request(topic, app).dump(), {{"Content-Type", "application/json"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto json = json_of(reply.body);
  EXPECT_EQ(json["endpoint"], "ws://127.0.0.1:" + std::to_string(sandbox.port()) + "/stream");
  return json.value("ticket", "");
}

// A WebSocket client over NextLayer (tcp::socket or ssl::stream<tcp::socket>). Handshake and
// writes are synchronous; reads are bounded in time by running the io_context for a while.
template <class NextLayer>
class Client {
 public:
  template <class... Args>
  explicit Client(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
  }

  // Gives the HTTP status of the handshake answer (101 when the socket opened, 0 for none).
  unsigned handshake(net::io_context& io, unsigned short port, const std::string& target) {
    tcp::resolver resolver(io);
    net::connect(beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", std::to_string(port)));
    if constexpr (!std::is_same_v<NextLayer, tcp::socket>) {
      ws_.next_layer().handshake(ssl::stream_base::client);
    }
    websocket::response_type response;
    beast::error_code ec;
    ws_.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec && ec != websocket::error::upgrade_declined) return 0;  // no answer at all
    return response.result_int();
  }

  // The next text message, or nothing when none came within `limit` or the socket ended (`ec`).
  std::optional<std::string> read(net::io_context& io, beast::error_code& ec, std::chrono::milliseconds limit = 5s) {
    auto state = std::make_shared<std::pair<bool, beast::error_code>>(false, beast::error_code{});
    buffer_.clear();
    ws_.async_read(buffer_, [state](beast::error_code e, std::size_t) { *state = {true, e}; });
    io.restart();
    io.run_for(limit);
    if (!state->first) {
      ec = net::error::timed_out;
      return std::nullopt;
    }
    ec = state->second;
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer_.data());
  }

  std::string read_ok(net::io_context& io) {
    beast::error_code ec;
    auto text = read(io, ec);
    EXPECT_TRUE(text.has_value()) << ec.message();
    return text.value_or("");
  }

  void write(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }

  websocket::stream<NextLayer>& ws() { return ws_; }
  const std::vector<std::string>& pongs() const { return pongs_; }
  int native_handle() { return beast::get_lowest_layer(ws_).native_handle(); }

 private:
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
  std::vector<std::string> pongs_;
};

using PlainClient = Client<tcp::socket>;

inline std::string ack(const std::string& message_id, int code = 200, const std::string& data = "") {
  return Json{{"code", code},
              {"headers", {{"contentType", "application/json"}, {"messageId", message_id}}},
              {"message", "OK"},
              {"data", data}}
      .dump();
}

}  // namespace dingtalk_sandbox::stream_client
