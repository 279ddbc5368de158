#include "standard_output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvel_dingtalk {

std::expected<void, std::string> write_standard_output(std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (written && std::fflush(stdout) == 0) return {};
  const int error = errno;
  std::clearerr(stdout);
  return std::unexpected(std::string("writing to standard output: ") +
                         (error != 0 ? std::strerror(error) : "the stream failed"));
}

}  // namespace corvel_dingtalk
