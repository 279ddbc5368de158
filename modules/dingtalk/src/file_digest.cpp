#include "file_digest.hpp"

#include "random_id.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>

namespace corvel_dingtalk {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::add(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_DigestFinal_ex(context_, digest.data(), &size);
  return lower_hex(std::span(digest).first(size));
}

std::optional<std::string> sha256_of_file(int directory_fd, const std::string& name) {
  const int fd = ::openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  bool whole = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  Sha256 digest;
  std::array<char, 64 * 1024> chunk;
  while (whole) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      whole = got == 0;
      break;
    }
    digest.add(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  if (!whole) return std::nullopt;
  return digest.hex();
}

}  // namespace corvel_dingtalk
