#pragma once

#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// SHA-256 digests of files `fetch` places, which tell its own file from another put under the same
// name since (the same size, even the same inode number, once the first is gone).
namespace corvel_dingtalk {

// The digest of bytes as they pass.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::string_view bytes);
  // The digest of everything added, as 64 lower-case hex digits; ends the digest.
  std::string hex();

 private:
  evp_md_ctx_st* context_;
};

// The digest of the regular file `name` in the folder `directory_fd`, opened without following a
// link; none for anything else, or when it cannot be read whole.
std::optional<std::string> sha256_of_file(int directory_fd, const std::string& name);

}  // namespace corvel_dingtalk
