#pragma once

#include <sys/types.h>

#include <cstddef>

// Pipes and sockets as the program wants them everywhere: closed in every program it starts, and
// a write to a peer that has gone failing with EPIPE instead of killing the process with SIGPIPE.
// Each call takes the system's one-step form where the build found it (cmake/platform.cmake) and
// a portable sequence of POSIX calls otherwise. Errors as the underlying calls report them:
// -1 with errno set.
namespace corvel_platform {

// Both ends close-on-exec; with `nonblocking`, both ends non-blocking too.
int open_pipe(int fds[2], bool nonblocking = false);

// A close-on-exec socket. Where the system marks sockets rather than writes (SO_NOSIGPIPE), this
// socket is marked.
int open_socket(int domain, int type, int protocol);

// send() that never raises SIGPIPE for this write, on a socket from open_socket.
ssize_t send_without_sigpipe(int fd, const void* data, std::size_t size);

}  // namespace corvel_platform
