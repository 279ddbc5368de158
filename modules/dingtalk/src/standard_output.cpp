#include "standard_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace corvel_dingtalk {
namespace {

std::unexpected<OutputFailure> failed(int error, std::size_t written) {
  return std::unexpected(OutputFailure{std::string("writing to standard output: ") +
                                           (error != 0 ? std::strerror(error) : "the stream failed"),
                                       written});
}

}  // namespace

std::expected<void, OutputFailure> write_all_standard_output(std::string_view text) {
  errno = 0;
  if (std::fflush(stdout) != 0) {
    const int error = errno;
    std::clearerr(stdout);
    return failed(error, 0);
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (put > 0) {
      written += static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;  // a stop signal's handler ran; the reader still wants the rest
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};  // a descriptor inherited non-blocking
      (void)::poll(&out, 1, -1);
    } else {
      return failed(put < 0 ? errno : 0, written);
    }
  }
  return {};
}

std::expected<void, std::string> write_standard_output(std::string_view text) {
  auto written = write_all_standard_output(text);
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
}

void end_standard_output() {
  std::cout.flush();
  std::fflush(stdout);
  const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_device < 0) return;
  (void)::dup2(null_device, STDOUT_FILENO);
  ::close(null_device);
}

void warn(std::string_view text) {
  std::fprintf(stderr, "corvel-dingtalk: warning: %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace corvel_dingtalk
