#include "executable_path.hpp"

#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#endif

namespace corvel_dingtalk {

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code error;
#ifdef __APPLE__
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::unexpected("finding the program's own path: too long");
  auto path = std::filesystem::canonical(buffer.data(), error);
#else
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
#endif
  if (error) return std::unexpected("finding the program's own path: " + error.message());
  return path;
}

}  // namespace corvel_dingtalk
