#pragma once

// The WebSocket half of the stream endpoint. Internal to the sandbox: Beast types in the signature.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "sandbox.hpp"

namespace dingtalk_sandbox {

// Completes the upgrade of an admitted request (Sandbox::admit_stream) and runs the session until
// either side ends it. Instantiated for beast::tcp_stream and beast::ssl_stream<beast::tcp_stream>.
template <class Stream>
boost::asio::awaitable<void> run_stream(Stream stream, boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                        HttpRequest request, Sandbox& sandbox);

}  // namespace dingtalk_sandbox
