#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal/relay_call.hpp"

// How the relay's calls cross a Unix socket: each request and each reply is one frame, its length
// (four bytes, most significant first) and then its fields. Both ends are this program, of one
// version (the hello carries it), on one host.
namespace corvel_dingtalk::relay {

// The relay's protocol version; a relay that speaks another refuses the hello.
constexpr std::int64_t PROTOCOL_VERSION = 1;

// What a call fails with when the other end has gone.
constexpr const char* RELAY_CLOSED = "the journal relay closed";

// A point to give up at, or none to wait as long as it takes.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

std::expected<void, std::string> send_request(int socket, const Request& request, Deadline deadline);
std::expected<Request, std::string> receive_request(int socket, Deadline deadline);
std::expected<void, std::string> send_reply(int socket, const Reply& reply, Deadline deadline);
std::expected<Reply, std::string> receive_reply(int socket, Deadline deadline);

// The relays' sockets in `directory`: "{pid}.sock" for each listener (relay_socket), and those that
// ended without removing theirs.
std::filesystem::path relay_socket(const std::filesystem::path& directory, int pid);
std::vector<std::filesystem::path> relay_sockets(const std::filesystem::path& directory);

// A socket connected to the relay at `path`; fails at once when nobody listens there.
std::expected<int, std::string> connect_to(const std::filesystem::path& path);

// A socket listening at `path`, which must not exist.
std::expected<int, std::string> listen_at(const std::filesystem::path& path);

// Whether the process at the other end of `socket` runs as this one's user.
bool peer_is_this_user(int socket);

}  // namespace corvel_dingtalk::relay
