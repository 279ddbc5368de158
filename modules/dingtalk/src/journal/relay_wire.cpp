#include "journal/relay_wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvel_dingtalk::relay {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // macOS: the socket is made with SO_NOSIGPIPE instead
#endif

// Larger than any result the journal gives; a length beyond it is not a frame of ours.
constexpr std::uint32_t LARGEST_FRAME = 1U << 30;

class Writer {
 public:
  void byte(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void number(std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(bits >> shift));
  }
  void text(std::string_view value) {
    number(static_cast<std::int64_t>(value.size()));
    bytes_.append(value);
  }
  void maybe_text(const std::optional<std::string>& value) {
    byte(value ? 1 : 0);
    if (value) text(*value);
  }
  // The frame: its length, then what was written.
  std::string framed() const {
    std::string frame;
    const auto size = static_cast<std::uint32_t>(bytes_.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    return frame + bytes_;
  }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::uint8_t byte() {
    if (at_ >= bytes_.size()) return fail();
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::int64_t number() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
    return static_cast<std::int64_t>(value);
  }
  std::string text() {
    const std::int64_t size = number();
    if (size < 0 || static_cast<std::uint64_t>(size) > bytes_.size() - at_) return fail(), std::string();
    std::string value(bytes_.substr(at_, static_cast<std::size_t>(size)));
    at_ += static_cast<std::size_t>(size);
    return value;
  }
  std::optional<std::string> maybe_text() {
    if (byte() == 0) return std::nullopt;
    return text();
  }
  // Whether everything read was there, and nothing more.
  bool whole() const { return !failed_ && at_ == bytes_.size(); }

 private:
  std::uint8_t fail() {
    failed_ = true;
    at_ = bytes_.size();
    return 0;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// Waits until `socket` can be read (or written), or the deadline passes.
std::expected<void, std::string> await(int socket, short events, Deadline deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    pollfd watched{.fd = socket, .events = events, .revents = 0};
    const int ready = poll(&watched, 1, timeout);
    if (ready > 0) return {};
    if (ready == 0) return std::unexpected("the journal relay did not answer in time");
    if (errno != EINTR) return std::unexpected(std::string("waiting for the journal relay: ") + std::strerror(errno));
  }
}

std::expected<void, std::string> send_all(int socket, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (auto ready = await(socket, POLLOUT, deadline); !ready) return ready;
    const ssize_t sent = send(socket, bytes.data(), bytes.size(), SEND_FLAGS);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent < 0) return std::unexpected(std::string(RELAY_CLOSED) + ": " + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<void, std::string> receive_all(int socket, char* into, std::size_t size, Deadline deadline) {
  while (size > 0) {
    if (auto ready = await(socket, POLLIN, deadline); !ready) return ready;
    const ssize_t got = recv(socket, into, size, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::unexpected(std::string(RELAY_CLOSED) + ": " + std::strerror(errno));
    if (got == 0) return std::unexpected(RELAY_CLOSED);
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<std::string, std::string> receive_frame(int socket, Deadline deadline) {
  unsigned char length[4];
  if (auto got = receive_all(socket, reinterpret_cast<char*>(length), sizeof length, deadline); !got) {
    return std::unexpected(std::move(got.error()));
  }
  const std::uint32_t size = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                             (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
  if (size > LARGEST_FRAME) return std::unexpected("the journal relay sent something that is not a frame");
  std::string frame(size, '\0');
  if (auto got = receive_all(socket, frame.data(), frame.size(), deadline); !got) {
    return std::unexpected(std::move(got.error()));
  }
  return frame;
}

constexpr const char* GARBLED = "the journal relay sent a frame that does not read";

// A new Unix socket, connected or bound to `path` by `use`; closed again when that fails.
template <typename Use>
std::expected<int, std::string> socket_at(const std::filesystem::path& path, const char* doing, Use use) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = path.native();
  if (name.size() >= sizeof address.sun_path) return std::unexpected(path.string() + " is too long a path for a socket");
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (socket < 0) return std::unexpected(std::string("making a socket: ") + std::strerror(errno));
  (void)fcntl(socket, F_SETFD, FD_CLOEXEC);  // macOS has no SOCK_CLOEXEC
#ifdef SO_NOSIGPIPE
  const int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  if (!use(socket, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(sizeof address))) {
    const std::string reason = std::strerror(errno);
    close(socket);
    return std::unexpected(doing + path.string() + ": " + reason);
  }
  return socket;
}

}  // namespace

std::expected<void, std::string> send_request(int socket, const Request& request, Deadline deadline) {
  Writer out;
  out.byte(static_cast<std::uint8_t>(request.call));
  out.text(request.text);
  out.number(request.number);
  out.number(static_cast<std::int64_t>(request.parameters.size()));
  for (const Parameter& parameter : request.parameters) {
    out.byte(static_cast<std::uint8_t>(parameter.type));
    out.number(parameter.integer);
    out.text(parameter.text);
  }
  return send_all(socket, out.framed(), deadline);
}

std::expected<Request, std::string> receive_request(int socket, Deadline deadline) {
  auto frame = receive_frame(socket, deadline);
  if (!frame) return std::unexpected(std::move(frame.error()));
  Reader in(*frame);
  Request request;
  request.call = static_cast<Call>(in.byte());
  request.text = in.text();
  request.number = in.number();
  const std::int64_t count = in.number();
  // Each parameter takes at least 17 bytes, so a count the frame cannot hold is refused unread.
  if (count < 0 || static_cast<std::uint64_t>(count) > frame->size() / 17) return std::unexpected(GARBLED);
  for (std::int64_t i = 0; i < count; ++i) {
    Parameter parameter;
    parameter.type = static_cast<Parameter::Type>(in.byte());
    parameter.integer = in.number();
    parameter.text = in.text();
    request.parameters.push_back(std::move(parameter));
  }
  if (!in.whole() || request.call < Call::Hello || request.call > Call::Query) return std::unexpected(GARBLED);
  return request;
}

std::expected<void, std::string> send_reply(int socket, const Reply& reply, Deadline deadline) {
  Writer out;
  out.maybe_text(reply.error);
  out.byte(reply.in_transaction ? 1 : 0);
  out.number(reply.changes);
  out.text(reply.text);
  out.number(reply.columns);
  out.number(static_cast<std::int64_t>(reply.cells.size()));
  for (const auto& cell : reply.cells) out.maybe_text(cell);
  return send_all(socket, out.framed(), deadline);
}

std::expected<Reply, std::string> receive_reply(int socket, Deadline deadline) {
  auto frame = receive_frame(socket, deadline);
  if (!frame) return std::unexpected(std::move(frame.error()));
  Reader in(*frame);
  Reply reply;
  reply.error = in.maybe_text();
  reply.in_transaction = in.byte() != 0;
  reply.changes = in.number();
  reply.text = in.text();
  const std::int64_t columns = in.number();
  const std::int64_t cells = in.number();
  // Each cell takes at least a byte.
  if (columns < 0 || columns > 1'000'000 || cells < 0 || static_cast<std::uint64_t>(cells) > frame->size()) {
    return std::unexpected(GARBLED);
  }
  reply.columns = static_cast<int>(columns);
  reply.cells.reserve(static_cast<std::size_t>(cells));
  for (std::int64_t i = 0; i < cells; ++i) reply.cells.push_back(in.maybe_text());
  if (!in.whole() || (reply.columns == 0 ? cells != 0 : cells % reply.columns != 0)) return std::unexpected(GARBLED);
  return reply;
}

std::filesystem::path relay_socket(const std::filesystem::path& directory, int pid) {
  return directory / (std::to_string(pid) + ".sock");
}

std::vector<std::filesystem::path> relay_sockets(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> sockets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".sock") sockets.push_back(entry.path());
  }
  return sockets;
}

std::expected<int, std::string> connect_to(const std::filesystem::path& path) {
  return socket_at(path, "connecting to ", [](int socket, const sockaddr* address, socklen_t size) {
    return connect(socket, address, size) == 0;
  });
}

std::expected<int, std::string> listen_at(const std::filesystem::path& path) {
  return socket_at(path, "listening on ", [](int socket, const sockaddr* address, socklen_t size) {
    return bind(socket, address, size) == 0 && listen(socket, 64) == 0;
  });
}

bool peer_is_this_user(int socket) {
#ifdef SO_PEERCRED
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  return getpeereid(socket, &uid, &gid) == 0 && uid == geteuid();
#endif
}

}  // namespace corvel_dingtalk::relay
