#pragma once

// The sandbox's one listener: HTTP (and HTTPS when given a certificate) on 127.0.0.1, serving the
// DingTalk endpoints, the control interface and the WebSocket upgrade of the stream endpoint.

#include <string>

#include "sandbox.hpp"

namespace dingtalk_sandbox {

struct ListenOptions {
  std::string address = "127.0.0.1";  // an IPv4 address of this host, also the one announced
  unsigned short port = 0;  // 0: any free port
  std::string tls_cert;     // PEM certificate chain; with tls_key, the listener speaks TLS
  std::string tls_key;      // PEM private key
};

// Binds, prints the base URL as the first line of standard output (flushed), and serves until
// SIGTERM or SIGINT. Gives the exit status: 0 after a signal, 2 when it cannot listen.
int serve(Sandbox& sandbox, const ListenOptions& options);

}  // namespace dingtalk_sandbox
