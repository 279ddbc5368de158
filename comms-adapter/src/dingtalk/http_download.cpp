#include "comms_adapter/dingtalk/http_download.hpp"

#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cctype>
#include <limits>

namespace comms_adapter::dingtalk {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t CHUNK = 64 * 1024;

using Outcome = std::expected<void, std::string>;

std::unexpected<std::string> failed(std::string_view step, const boost::system::error_code& ec,
                                    std::chrono::seconds timeout) {
  return std::unexpected(std::string(step) + ": " + step_failure(ec, timeout));
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::expected<Endpoint, std::string> download_endpoint(std::string_view url) {
  if (!starts_with_icase(url, "https://") && !starts_with_icase(url, "http://")) {
    return std::unexpected("the download URL is not an http(s) URL");
  }
  auto endpoint = parse_endpoint(url);
  if (!endpoint) return std::unexpected("the download URL is unusable: " + endpoint.error());
  if (!endpoint->tls && !is_loopback_host(endpoint->host)) {
    return std::unexpected("the download URL is plain http to a host that is not loopback; only https is allowed");
  }
  if (endpoint->target.empty()) endpoint->target = "/";
  if (!is_request_target(endpoint->target)) return std::unexpected("the download URL " + std::string(UNSENDABLE));
  return endpoint;
}

template <class Stream>
net::awaitable<Outcome> transfer(Stream& stream, beast::tcp_stream& socket, const http::request<http::empty_body>& request,
                                 std::chrono::seconds timeout, DownloadSink& sink) {
  socket.expires_after(timeout);
  auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple);
  if (write_ec) co_return failed("sending the request", write_ec, timeout);

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the sink keeps its own limit
  socket.expires_after(timeout);
  auto [head_ec, head_read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  if (head_ec) co_return failed("reading the answer", head_ec, timeout);
  const unsigned status = parser.get().result_int();
  if (status != 200) {
    co_return std::unexpected("the file server answered " + std::to_string(status) +
                              (status / 100 == 3 ? " (redirects are not followed)" : ""));
  }
  DownloadHead head{std::string(parser.get()[http::field::content_type]), std::nullopt};
  if (auto length = parser.content_length()) head.length = *length;
  auto wanted = sink.begin(head);
  if (!wanted) co_return std::unexpected(std::move(wanted.error()));
  if (!*wanted) co_return Outcome{};

  std::array<char, CHUNK> chunk;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    // Renewed for every read: the bound is on a stall, not on the whole transfer.
    socket.expires_after(timeout);
    auto [read_ec, read] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    if (read_ec == http::error::partial_message) {
      co_return std::unexpected(std::string(
          "the download was cut short: the file server closed the connection before the end of the file"));
    }
    if (read_ec && read_ec != http::error::need_buffer) co_return failed("reading the file", read_ec, timeout);
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (got > 0) {
      if (auto kept = sink.write(std::string_view(chunk.data(), got)); !kept) co_return kept;
    }
  }
  co_return Outcome{};
}

}  // namespace

net::awaitable<std::expected<void, std::string>> download(std::string url, DownloadOptions options, DownloadSink& sink) {
  auto origin = download_endpoint(url);
  if (!origin) co_return std::unexpected(std::move(origin.error()));
  http::request<http::empty_body> request{http::verb::get, origin->target, 11};
  request.set(http::field::host, host_header(*origin));
  request.set(http::field::user_agent, HTTP_USER_AGENT);
  request.keep_alive(false);
  const ConnectionOptions connection{options.ca_file, options.proxies, options.step_timeout};
  if (!origin->tls) {
    auto socket = co_await connect_plain(*origin, connection);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    co_return co_await transfer(*socket, *socket, request, options.step_timeout, sink);
  }
  auto stream = co_await connect_tls(*origin, connection);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return co_await transfer(*stream, stream->next_layer(), request, options.step_timeout, sink);
}

}  // namespace comms_adapter::dingtalk
