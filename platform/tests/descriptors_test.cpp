#include "corvel_platform/descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "corvel_test/temp_dir.hpp"

namespace corvel_platform {
namespace {

bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(Descriptors, PipesAreCloseOnExecAndNonBlockingWhenAsked) {
  for (bool wanted : {false, true}) {
    SCOPED_TRACE(wanted ? "non-blocking" : "blocking");
    int fds[2] = {-1, -1};
    ASSERT_EQ(open_pipe(fds, wanted), 0) << std::strerror(errno);
    for (int fd : fds) {
      EXPECT_TRUE(close_on_exec(fd));
      EXPECT_EQ(nonblocking(fd), wanted);
      close(fd);
    }
  }
}

// A listening socket at `path` and a client connected to it, both from open_socket.
struct ConnectedPair {
  explicit ConnectedPair(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const auto* named = reinterpret_cast<const sockaddr*>(&address);
    listening = open_socket(AF_UNIX, SOCK_STREAM, 0);
    client = open_socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(listening, named, sizeof address) != 0 || listen(listening, 1) != 0 ||
        connect(client, named, sizeof address) != 0) {
      ADD_FAILURE() << "connecting: " << std::strerror(errno);
    }
  }
  ~ConnectedPair() {
    close(client);
    close(listening);
  }
  int listening = -1;
  int client = -1;
};

TEST(Descriptors, SocketsAreCloseOnExec) {
  corvel_test::TempDir directory;
  ConnectedPair pair((directory / "socket").string());
  EXPECT_TRUE(close_on_exec(pair.listening));
  EXPECT_TRUE(close_on_exec(pair.client));
}

// SIGPIPE's default action ends the process: this test would end here with it.
TEST(Descriptors, WritingToAPeerThatHasGoneFailsWithoutSigpipe) {
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  corvel_test::TempDir directory;
  ConnectedPair pair((directory / "socket").string());
  close(accept(pair.listening, nullptr, nullptr));
  const std::string text(65536, 'x');
  ssize_t sent = 0;
  for (int i = 0; i < 16 && sent >= 0; ++i) sent = send_without_sigpipe(pair.client, text.data(), text.size());
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(errno, EPIPE);
  // Nothing left behind: no SIGPIPE waiting, and the thread's signal mask as it was.
  sigset_t pending, blocked;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_EQ(sigismember(&blocked, SIGPIPE), 0);
}

}  // namespace
}  // namespace corvel_platform
