/*
 * Sets up OpenSSL for outgoing connections and puts a failed handshake into words. A context comes
 * out of a per-process cache keyed by the extra PEM path and carries the roots, the lowest
 * protocol version and the demand for a valid chain. The name or address the certificate must
 * match belongs to the single connection, so prepare_client_tls has to run on its SSL object
 * before the handshake.
 */
#include "tls.hpp"

#include "comms_adapter/dingtalk/endpoint.hpp"
#include "trust_roots.hpp"

#include <boost/asio/buffer.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

namespace comms_adapter::dingtalk {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

std::expected<std::shared_ptr<ssl::context>, std::string> build_context(
    const std::optional<std::filesystem::path>& ca_file) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  for (std::string_view pem : compiled_trust_roots()) {
    // A root that this OpenSSL cannot parse costs only that root, not the whole store.
    context->add_certificate_authority(net::buffer(pem.data(), pem.size()), ec);
  }
  if (ca_file) {
    // This call sets ec afresh, so an error left by a skipped root does not count against the
    // extra file.
    context->load_verify_file(ca_file->string(), ec);
    if (ec) {
      return std::unexpected(std::string(CA_FILE_VARIABLE) + " (" + ca_file->string() +
                             ") gives no usable PEM certificate: " + ec.message());
    }
  }
  return context;
}

}  // namespace

std::expected<std::shared_ptr<ssl::context>, std::string> client_tls_context(
    const std::optional<std::filesystem::path>& ca_file) {
  static std::mutex mutex;
  static std::map<std::optional<std::filesystem::path>, std::shared_ptr<ssl::context>> contexts;
  // Held through the build as well, so two first callers with the same path do not both load the
  // roots.
  std::lock_guard lock(mutex);
  if (auto found = contexts.find(ca_file); found != contexts.end()) return found->second;
  auto context = build_context(ca_file);
  // A failed build leaves no entry: the next call with that path tries again.
  if (context) contexts.emplace(ca_file, *context);
  return context;
}

std::expected<void, std::string> prepare_client_tls(SSL* ssl, const std::string& host) {
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return std::unexpected("cannot check the certificate against the address");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return std::unexpected("cannot set the TLS server name");
  // A wildcard must fill a whole label: "*" can match one, "api*" cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1)
    return std::unexpected("cannot check the certificate against the host name");
  return {};
}

std::string describe_tls_failure(const boost::system::error_code& ec, const SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  // The verify result is also X509_V_OK when the peer sent no certificate, so such failures fall
  // through to the text of ec.
  if (verify != X509_V_OK) return "certificate verify failed: " + std::string(X509_verify_cert_error_string(verify));
  return ec.message();
}

}  // namespace comms_adapter::dingtalk
