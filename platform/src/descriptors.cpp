#include "corvel_platform/descriptors.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvel_platform {
namespace {

// Between the descriptor's creation and this call, a program started by another thread inherits
// it: the one-step forms below close that gap where the system has them.
[[maybe_unused]] bool set_close_on_exec(int fd) { return fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC) == 0; }

[[maybe_unused]] bool set_nonblocking(int fd) { return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0; }

[[maybe_unused]] void close_keeping_errno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

#if !defined(CORVEL_HAVE_MSG_NOSIGNAL) && !defined(CORVEL_HAVE_SO_NOSIGPIPE)
// SIGPIPE blocked in this thread for the guard's life; one the write raised is taken off the
// thread's pending signals before the mask is restored, so it is never delivered. One that was
// already pending before is left alone.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  ~SigpipeHeld() {
    const int saved = errno;
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      int taken = 0;
      sigwait(&pipe, &taken);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }

 private:
  sigset_t previous_;
  bool was_pending_ = false;
};
#endif

}  // namespace

int open_pipe(int fds[2], bool nonblocking) {
#ifdef CORVEL_HAVE_PIPE2
  return pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
#else
  if (pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (!set_close_on_exec(fds[i]) || (nonblocking && !set_nonblocking(fds[i]))) {
      close_keeping_errno(fds[0]);
      close_keeping_errno(fds[1]);
      fds[0] = fds[1] = -1;
      return -1;
    }
  }
  return 0;
#endif
}

int open_socket(int domain, int type, int protocol) {
#ifdef CORVEL_HAVE_SOCK_CLOEXEC
  const int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
#else
  const int fd = socket(domain, type, protocol);
  if (fd < 0) return -1;
  if (!set_close_on_exec(fd)) {
    close_keeping_errno(fd);
    return -1;
  }
#endif
#if !defined(CORVEL_HAVE_MSG_NOSIGNAL) && defined(CORVEL_HAVE_SO_NOSIGPIPE)
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
#endif
  return fd;
}

ssize_t send_without_sigpipe(int fd, const void* data, std::size_t size) {
#if defined(CORVEL_HAVE_MSG_NOSIGNAL)
  return send(fd, data, size, MSG_NOSIGNAL);
#elif defined(CORVEL_HAVE_SO_NOSIGPIPE)
  return send(fd, data, size, 0);
#else
  SigpipeHeld held;
  return send(fd, data, size, 0);
#endif
}

}  // namespace corvel_platform
