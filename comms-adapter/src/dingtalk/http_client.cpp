#include "comms_adapter/dingtalk/http_client.hpp"

#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace comms_adapter::dingtalk {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Makes co_await hand back the error code as the first tuple element instead of throwing, so each
// step can put its own name on its failure.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using Answer = std::expected<HttpAnswer, HttpFailure>;
using Request = http::request<http::string_body>;

std::unexpected<HttpFailure> failure(std::string_view step, std::string_view why) {
  return std::unexpected(HttpFailure{std::string(step) + ": " + std::string(why)});
}

// Control characters would end the header line early and let the value inject headers.
bool sendable_header_value(std::string_view value) {
  // An empty value passes. The cast matters where char is signed: without it, bytes from 0x80 up
  // would be negative and count as control characters.
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// The path is appended to the origin's target as it stands: "/api" and "/v1" give "/api/v1", and
// no slash is added between them.
Request build_request(HttpMethod method, const Endpoint& origin, const std::string& path, std::string body,
                      const std::string& content_type, const std::optional<HttpHeader>& header) {
  Request request{method == HttpMethod::Put ? http::verb::put : http::verb::post, origin.target + path, 11};
  request.set(http::field::host, host_header(origin));
  request.set(http::field::user_agent, HTTP_USER_AGENT);
  request.set(http::field::content_type, content_type);
  request.set(http::field::accept, "application/json");
  // set replaces a field of the same name, so coming after the defaults lets the caller's header
  // override one of them, such as Accept.
  if (header) request.set(header->name, header->value);
  request.keep_alive(false);
  request.body() = std::move(body);
  // Has to follow the body assignment, because it derives Content-Length from the body as it is
  // now.
  request.prepare_payload();
  return request;
}

// Writes the request and reads the whole answer on a connected stream, plain or TLS; `socket` is
// the TCP layer that carries the time limit.
template <class Stream>
net::awaitable<Answer> exchange(Stream& stream, beast::tcp_stream& socket, const Request& request,
                                std::chrono::seconds timeout) {
  // The serializer refers to the request instead of copying it, so the request must outlive this
  // loop. Writing piece by piece lets the deadline be renewed each time: a large body may take
  // longer than `timeout` in total as long as every piece gets through in time.
  http::request_serializer<http::string_body> serializer(request);
  while (!serializer.is_done()) {
    socket.expires_after(timeout);
    auto [write_ec, written] = co_await http::async_write_some(stream, serializer, use_tuple);
    if (write_ec) co_return failure("sending the request", step_failure(write_ec, timeout));
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // One deadline covers the entire answer, header and body, unlike the sending above. With a limit
  // of 30 seconds, an answer still arriving after 30 seconds fails.
  socket.expires_after(timeout);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, response, use_tuple);
  if (read_ec) co_return failure("reading the answer", step_failure(read_ec, timeout));
  co_return HttpAnswer{response.result_int(), std::move(response.body())};
}

}  // namespace

// An origin that could not be parsed is stored with its error, and send reports it on each call;
// construction itself does not fail for it.
HttpClient::HttpClient(std::expected<Endpoint, std::string> origin, std::optional<std::filesystem::path> ca_file,
                       std::chrono::seconds step_timeout, ProxyEnvironment proxies)
    : origin_(std::move(origin)),
      ca_file_(std::move(ca_file)),
      step_timeout_(step_timeout),
      proxies_(std::move(proxies)) {}

net::awaitable<std::expected<HttpAnswer, HttpFailure>> HttpClient::post(std::string path, std::string json_body,
                                                                        std::optional<HttpHeader> header) const {
  co_return co_await post(std::move(path), std::move(json_body), "application/json", std::move(header));
}

// Arguments are taken by value so that the coroutine frame owns them and they survive suspension
// after the caller's temporaries are gone.
net::awaitable<std::expected<HttpAnswer, HttpFailure>> HttpClient::post(std::string path, std::string body,
                                                                        std::string content_type,
                                                                        std::optional<HttpHeader> header) const {
  co_return co_await send(HttpMethod::Post, std::move(path), std::move(body), std::move(content_type),
                          std::move(header));
}

net::awaitable<std::expected<HttpAnswer, HttpFailure>> HttpClient::send(HttpMethod method, std::string path,
                                                                        std::string body, std::string content_type,
                                                                        std::optional<HttpHeader> header) const {
  if (!origin_) co_return std::unexpected(HttpFailure{origin_.error()});
  const Endpoint& origin = *origin_;
  if (header && !sendable_header_value(header->value)) {
    co_return failure("building the request", "the " + header->name + " header holds characters it cannot carry");
  }
  if (!is_request_target(origin.target + path)) co_return failure("building the request", "the URL " + std::string(UNSENDABLE));
  const Request request = build_request(method, origin, path, std::move(body), content_type, header);
  const ConnectionOptions options{ca_file_, proxies_, step_timeout_};
  if (!origin.tls) {
    auto socket = co_await connect_plain(origin, options);
    if (!socket) co_return std::unexpected(HttpFailure{std::move(socket.error())});
    co_return co_await exchange(*socket, *socket, request, step_timeout_);
  }
  auto stream = co_await connect_tls(origin, options);
  if (!stream) co_return std::unexpected(HttpFailure{std::move(stream.error())});
  co_return co_await exchange(*stream, stream->next_layer(), request, step_timeout_);
}

}  // namespace comms_adapter::dingtalk
