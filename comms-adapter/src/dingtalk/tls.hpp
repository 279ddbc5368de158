#pragma once

// TLS for every connection the DingTalk transport opens (HTTPS requests and the stream socket).
// Peers are checked against the roots compiled into the program plus the optional extra PEM file
// of CORVEL_DINGTALK_CA_FILE; the host's own certificate store is never consulted.

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace comms_adapter::dingtalk {

// The client context trusting the compiled-in roots and `ca_file`. Loading the roots costs tens of
// milliseconds, so each distinct `ca_file` gets one context per process, built on first use and
// shared by every later connection (an ssl::context is safe to share once set up).
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> client_tls_context(
    const std::optional<std::filesystem::path>& ca_file);

// Readies one connection to `host`: SNI for a host name (never for an IP literal, which RFC 6066
// forbids) and verification of the peer's certificate against that name or address.
std::expected<void, std::string> prepare_client_tls(SSL* ssl, const std::string& host);

// One line for a failed handshake. OpenSSL's own text for a refused certificate is only
// "certificate verify failed"; the reason (unknown issuer, name mismatch, expiry) comes from the
// verify result.
std::string describe_tls_failure(const boost::system::error_code& ec, const SSL* ssl);

}  // namespace comms_adapter::dingtalk
