// TLS to the local DingTalk stand-in, serving a certificate from a CA made for the test: refused
// unless that CA is trusted through CORVEL_DINGTALK_CA_FILE, and refused for a certificate that
// names another host.

#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/stream.hpp"

#include "api_harness.hpp"
#include "corvel_test/process.hpp"
#include "corvel_test/temp_dir.hpp"
#include "sandbox_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace comms_adapter::dingtalk {
namespace {

using dingtalk_sandbox::testing::SandboxOptions;
using dingtalk_sandbox::testing::SandboxProcess;
using dingtalk_sandbox::testing::TestCertificate;
using testing::options_for;
using testing::run;

using testing::TOKEN;

// ASSERT_EQ works only in a function returning void, which is why the result is checked here and
// not returned. A failed step ends this helper alone: the test is marked failed, but the caller
// goes on with its next command.
void openssl(const std::vector<std::string>& args) {
  auto outcome = corvel_test::run({"/usr/bin/openssl", args, {}, std::nullopt});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
}

// A CA and a server certificate it signed for `name` only.
TestCertificate certificate_for_other_host(const corvel_test::TempDir& dir, const std::string& name) {
  const auto ca_key = (dir / "other-ca.key").string();
  const auto ca = (dir / "other-ca.pem").string();
  const auto key = (dir / "other.key").string();
  const auto request = (dir / "other.csr").string();
  const auto cert = (dir / "other.pem").string();
  const auto extensions = dir / "other.ext";
  corvel_test::write_file(extensions, "subjectAltName=DNS:" + name + "\n");
  // -nodes leaves the new private keys unencrypted; otherwise openssl would ask for a passphrase
  // and the server would need one to load its key.
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  // The key options must follow the subcommand, so they go in after element 0: {"req", "-x509", …}
  // becomes {"req", "-newkey", "ec", …, "-x509", …}. The list must therefore hold at least the
  // subcommand.
  auto with_key = [&ec_key](std::vector<std::string> args) {
    args.insert(args.begin() + 1, ec_key.begin(), ec_key.end());
    return args;
  };
  // -x509 makes this certificate self-signed. CA:TRUE and keyCertSign allow it to act as an
  // issuer, so that verification gets past the chain and on to the host name.
  openssl(with_key({"req", "-x509", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=corvel test other CA",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}));
  openssl(with_key({"req", "-keyout", key, "-out", request, "-subj", "/CN=" + name}));
  // Needs the files of both steps above. No key options here, as the key was made with the
  // request. The alternative name comes in through -extfile, because the request carries only the
  // subject.
  openssl({"x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
           "-extfile", extensions.string()});
  return {ca, cert, key};
}

// The server gets its own certificate and key only; the CA file is left for the client side to
// trust or not.
SandboxOptions serving(const TestCertificate& certificate) {
  SandboxOptions options;
  options.tls_cert = certificate.cert;
  options.tls_key = certificate.key;
  return options;
}

std::string base_for(const std::string& host, const SandboxProcess& sandbox) {
  return "https://" + host + ":" + std::to_string(sandbox.port());
}

// Builds a new Api for each call, so no token or connection setup carries over between cases.
// Passing nullopt clears any CA file that options_for might have set.
std::expected<std::string, Error> token_from(const std::string& base, std::optional<std::filesystem::path> ca_file) {
  ApiOptions options = options_for(base);
  options.ca_file = std::move(ca_file);
  Api api("sandbox-client-id", "sandbox-client-secret", std::move(options));
  return run(api.access_token());
}

// Member order matters: the certificate files are written into dir_, and the server is started
// with them. Destruction runs in reverse, so the server goes first and the directory last.
class TlsAgainstSandbox : public ::testing::Test {
 protected:
  corvel_test::TempDir dir_;
  TestCertificate certificate_ = dingtalk_sandbox::testing::make_test_certificate(dir_.path());
  SandboxProcess sandbox_{serving(certificate_)};
};

TEST_F(TlsAgainstSandbox, ServerOfAnUntrustedCaIsRefused) {
  EXPECT_EQ(token_from(sandbox_.base_url(), std::nullopt),
            std::unexpected(Error::transport(
                TOKEN + ": TLS handshake: certificate verify failed: unable to get local issuer certificate")));
}

TEST_F(TlsAgainstSandbox, ExtraCaFileIsTrustedByAddressAndByName) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto token = token_from(base_for(host, sandbox_), certificate_.ca_cert);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a token.
    EXPECT_TRUE(token.has_value()) << token.error().render();
  }
}

TEST_F(TlsAgainstSandbox, ChannelTakesTheCaFileFromTheEnvironment) {
  // Both variables are set before the channel is constructed and removed before health() runs, so
  // a healthy answer shows that the constructor has already taken them in. Removing them also
  // keeps them from later tests in this process.
  setenv("CORVEL_DINGTALK_API_BASE", sandbox_.base_url().c_str(), 1);
  setenv("CORVEL_DINGTALK_CA_FILE", certificate_.ca_cert.c_str(), 1);
  DingTalkChannel robot("sandbox-client-id", "sandbox-client-secret");
  unsetenv("CORVEL_DINGTALK_CA_FILE");
  unsetenv("CORVEL_DINGTALK_API_BASE");
  EXPECT_EQ(run(robot.health()), Health(Healthy{}));
}

TEST_F(TlsAgainstSandbox, UnusableCaFileIsReportedBeforeAnyTraffic) {
  // The file exists and can be read but holds no PEM block. The expected text says "setting up
  // TLS", not "TLS handshake", and names the variable even though the path is passed through
  // ApiOptions here.
  const auto not_pem = dir_ / "not.pem";
  corvel_test::write_file(not_pem, "not a certificate\n");
  EXPECT_EQ(token_from(sandbox_.base_url(), not_pem),
            std::unexpected(Error::transport(
                TOKEN + ": setting up TLS: CORVEL_DINGTALK_CA_FILE (" + not_pem.string() +
                ") gives no usable PEM certificate: no certificate or crl found (x509 certificate routines)")));
}

// Stands outside the fixture because it needs its own certificate. The issuing CA is passed as
// trusted, which leaves the name as the only reason to refuse; an address and a host name give
// different reasons.
TEST(TlsHostCheck, CertificateForAnotherHostIsRefused) {
  corvel_test::TempDir dir;
  const TestCertificate other = certificate_for_other_host(dir, "elsewhere.example");
  SandboxProcess sandbox(serving(other));
  const struct {
    std::string host;
    std::string reason;
  } cases[] = {
      {"127.0.0.1", "IP address mismatch"},
      {"localhost", "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(token_from(base_for(c.host, sandbox), other.ca_cert),
              std::unexpected(Error::transport(TOKEN + ": TLS handshake: certificate verify failed: " + c.reason)));
  }
}

}  // namespace
}  // namespace comms_adapter::dingtalk
