#pragma once

// A small HTTP CONNECT proxy on 127.0.0.1 for the tests: it opens tunnels to whatever target it
// is asked for, counts them per target, can require Basic authentication, and can be told to
// misbehave (refuse every tunnel, always answer 407, or drop the connection unanswered).
// It runs on a thread of its own from construction to destruction.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace connect_proxy {

enum class Fault {
  None,
  Refuse,              // 403 Forbidden to every CONNECT
  AuthenticationOnly,  // 407 to every CONNECT, whatever its credentials
  Drop,                // the request is read, then the connection closed without an answer
};

struct ProxyOptions {
  // "user:password" that every CONNECT must carry as Basic authentication; none: no check.
  std::optional<std::string> credentials;
};

class ConnectProxy {
 public:
  explicit ConnectProxy(ProxyOptions options = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  unsigned short port() const;

  // Applies to CONNECT requests that arrive from now on.
  void set_fault(Fault fault);

  // Tunnels opened so far, by the CONNECT target as the client wrote it ("127.0.0.1:8443").
  std::map<std::string, std::size_t> tunnels() const;
  std::size_t tunnels_to(const std::string& target) const;

  // CONNECT requests refused for missing or wrong credentials.
  std::size_t authentication_refusals() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace connect_proxy
