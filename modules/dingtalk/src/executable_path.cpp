#include "executable_path.hpp"

#include <system_error>

#if defined(CORVEL_HAVE_NSGETEXECUTABLEPATH)
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#elif !defined(CORVEL_HAVE_PROC_SELF_EXE)
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#endif

namespace corvel_dingtalk {
namespace {

constexpr const char* FAILED = "finding the program's own path: ";

#if !defined(CORVEL_HAVE_NSGETEXECUTABLEPATH) && !defined(CORVEL_HAVE_PROC_SELF_EXE)
std::string invoked_as;
std::filesystem::path started_in;  // a relative argv[0] or PATH entry is relative to it

// Where a shell started `name`: itself when it holds a slash, else the first executable file of
// that name in PATH (an empty entry is the working directory).
std::expected<std::filesystem::path, std::string> resolve(const std::string& name) {
  if (name.empty()) return std::unexpected("the program was started without a name");
  if (name.find('/') != std::string::npos) return started_in / name;
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "";
  for (;;) {
    const auto colon = entries.find(':');
    const std::filesystem::path candidate = started_in / std::filesystem::path(entries.substr(0, colon)) / name;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  return std::unexpected("'" + name + "' is in no directory of PATH");
}
#endif

}  // namespace

void note_invocation([[maybe_unused]] const char* argv0) {
#if !defined(CORVEL_HAVE_NSGETEXECUTABLEPATH) && !defined(CORVEL_HAVE_PROC_SELF_EXE)
  invoked_as = argv0 != nullptr ? argv0 : "";
  std::error_code error;
  started_in = std::filesystem::current_path(error);
#endif
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code error;
#if defined(CORVEL_HAVE_NSGETEXECUTABLEPATH)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::unexpected(std::string(FAILED) + "too long");
  auto path = std::filesystem::canonical(buffer.data(), error);
#elif defined(CORVEL_HAVE_PROC_SELF_EXE)
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
#else
  auto found = resolve(invoked_as);
  if (!found) return std::unexpected(FAILED + found.error());
  auto path = std::filesystem::canonical(*found, error);
#endif
  if (error) return std::unexpected(FAILED + error.message());
  return path;
}

}  // namespace corvel_dingtalk
