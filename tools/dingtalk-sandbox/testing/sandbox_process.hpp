#pragma once

// Test-side handle on a running dingtalk-sandbox, for any test in the tree (library
// `dingtalk_sandbox_testing`). It starts the built sandbox binary on a free port of 127.0.0.1,
// reads the base URL it prints, and talks to it with the sandbox's own plain blocking HTTP/1.1
// client (control_client.hpp). No Boost and no JSON library here: bodies are texts.
//
//   dingtalk_sandbox::testing::SandboxProcess sandbox;            // defaults: demo credentials
//   setenv("CORVEL_DINGTALK_API_BASE", sandbox.base_url().c_str(), 1);
//   sandbox.post_control("staff", R"({"known":["0420"],"flowControlled":[]})");
//   ... run the code under test ...
//   auto sent = sandbox.get_control("messages");                  // {"messages":[...]}
//
// The control operations are documented in tools/dingtalk-sandbox/README.md. With TLS, the
// DingTalk endpoints are served over HTTPS only, while the control interface also answers plain
// HTTP on the same port, which is what these calls use.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control_client.hpp"

namespace dingtalk_sandbox::testing {

using dingtalk_sandbox::HttpReply;  // what the calls below give: status, lower-case headers, body

struct SandboxOptions {
  std::string client_id = "sandbox-client-id";
  std::string client_secret = "sandbox-client-secret";
  std::filesystem::path tls_cert;          // PEM certificate chain; set with tls_key to serve TLS
  std::filesystem::path tls_key;           // PEM private key
  std::vector<std::string> extra_args;     // more command-line arguments, e.g. {"--staff-ids", "0420"}
  bool quiet = true;                       // false: the sandbox logs each request on standard error
  std::filesystem::path program;           // empty: the dingtalk-sandbox built by this tree
};

class SandboxProcess {
 public:
  // Starts the sandbox and waits (up to 10 s) for its base URL. Throws std::runtime_error when it
  // exits or prints nothing in time; the message carries what it wrote on standard error.
  explicit SandboxProcess(SandboxOptions options = {});
  // Stops the sandbox (SIGTERM, then SIGKILL after 5 s) if it still runs.
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  // "http://127.0.0.1:PORT", or "https://127.0.0.1:PORT" with TLS; no trailing slash.
  const std::string& base_url() const { return base_url_; }
  unsigned short port() const { return control_.port; }
  pid_t pid() const { return pid_; }
  const SandboxOptions& options() const { return options_; }

  // Control calls. `operation` is the part after "/_sandbox/" ("requests", "stream/message", a
  // query included if any); a path that starts with "/" is used as it is. Throws
  // std::runtime_error when the sandbox cannot be reached; any HTTP status is returned.
  HttpReply get_control(const std::string& operation) const;
  HttpReply post_control(const std::string& operation, const std::string& json_body = "{}") const;

  // Any plain-HTTP request to the sandbox, sent exactly with these headers plus Host,
  // Content-Length and "Connection: close". Over TLS only the control interface answers.
  HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

  // Polls GET `operation` every 20 ms until `done(body)` holds; false after `timeout`.
  bool wait_for(const std::string& operation, const std::function<bool(const std::string& body)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `count` stream connections are open.
  bool wait_for_connections(unsigned count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `count` texts (acknowledgements) have come from stream clients.
  bool wait_for_acks(unsigned count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // SIGTERM, then waits for the exit; gives the exit status (128 + signal when killed).
  // Further calls give the same status.
  int stop();

 private:
  SandboxOptions options_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  std::string base_url_;
  ControlAddress control_;
};

// Files for a TLS sandbox: a fresh CA certificate (trust it, e.g. CORVEL_DINGTALK_CA_FILE) and a
// server certificate for 127.0.0.1, ::1, localhost and `host_names` signed by it, with its key.
struct TestCertificate {
  std::filesystem::path ca_cert;
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Writes ca.pem, server.pem and server-key.pem into `dir` (which must exist); the server certificate
// also names `more_names`: IP literals (a test host's address) or host names (DingTalk's, for a
// client that cannot be pointed elsewhere). Throws std::runtime_error on failure.
TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::vector<std::string>& more_names = {});

}  // namespace dingtalk_sandbox::testing
