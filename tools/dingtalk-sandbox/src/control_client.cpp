#include "control_client.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "corvel_platform/descriptors.hpp"

namespace dingtalk_sandbox {
namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string host_port(const ControlAddress& address) { return address.host + ":" + std::to_string(address.port); }

// A connected socket to the first address of `address.host` that accepts, or the last error.
std::expected<int, std::string> connect_to(const ControlAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int failed = getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found)) {
    return std::unexpected("cannot resolve " + address.host + ": " + gai_strerror(failed));
  }
  std::string error = "no address";
  int fd = -1;
  for (addrinfo* candidate = found; candidate != nullptr && fd < 0; candidate = candidate->ai_next) {
    fd = corvel_platform::open_socket(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    // Without progress for this long the sandbox is taken to be gone.
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, candidate->ai_addr, candidate->ai_addrlen) != 0) {
      error = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return std::unexpected("cannot connect to " + host_port(address) + ": " + error);
  return fd;
}

std::expected<HttpReply, std::string> parse_reply(const std::string& raw) {
  auto head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/") || head_end == std::string::npos) {
    return std::unexpected("not an HTTP answer: " + raw.substr(0, 200));
  }
  HttpReply reply;
  auto line_end = raw.find("\r\n");
  auto space = raw.find(' ');
  if (space > line_end || std::from_chars(raw.data() + space + 1, raw.data() + line_end, reply.status).ec != std::errc{}) {
    return std::unexpected("not an HTTP status line: " + raw.substr(0, line_end));
  }
  std::size_t pos = line_end + 2;
  while (pos < head_end) {
    auto end = raw.find("\r\n", pos);
    auto line = raw.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      reply.headers[lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  reply.body = raw.substr(head_end + 4);
  if (auto it = reply.headers.find("content-length"); it != reply.headers.end()) {
    std::size_t length = 0;
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), length);
    reply.body.resize(std::min(reply.body.size(), length));
  }
  return reply;
}

}  // namespace

std::expected<ControlAddress, std::string> parse_base_url(std::string_view base_url) {
  auto bad = [&](const std::string& why) {
    return std::unexpected("base URL \"" + std::string(base_url) + "\" " + why);
  };
  std::string_view rest = base_url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return bad("does not start with http:// or https://");
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad("is not http://HOST:PORT");
  ControlAddress address{std::string(rest.substr(0, colon)), 0};
  auto port = rest.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || address.port == 0) {
    return bad("has no port 1..65535 after the host");
  }
  return address;
}

std::expected<HttpReply, std::string> request(const ControlAddress& address, const std::string& method,
                                              const std::string& target, const std::string& body,
                                              const std::vector<std::pair<std::string, std::string>>& headers) {
  auto connected = connect_to(address);
  if (!connected) return std::unexpected(connected.error());
  Socket socket(*connected);
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host_port(address) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t n = corvel_platform::send_without_sigpipe(socket.fd(), text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("sending a request to " + host_port(address) + ": " + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[16384];
  for (;;) {
    ssize_t n = recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("reading the answer of " + host_port(address) + ": " + std::strerror(errno));
    if (n == 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_reply(raw);
}

}  // namespace dingtalk_sandbox
