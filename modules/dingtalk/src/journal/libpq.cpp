#include "journal/libpq.hpp"

#include <dlfcn.h>

#include <array>
#include <mutex>

namespace corvel_dingtalk::sql {
namespace {

// The library's file name on this system (libpq.so.5, libpq.5.dylib: modules/dingtalk/CMakeLists.txt).
constexpr const char* LIBPQ_FILE = CORVEL_LIBPQ_FILE;

// Where Homebrew keeps libpq (Apple silicon's prefix, then Intel's), which the loader does not
// search on its own: Homebrew links no libpq into the system's directories.
constexpr std::array<const char*, 2> HOMEBREW_DIRECTORIES{"/opt/homebrew/opt/libpq/lib", "/usr/local/opt/libpq/lib"};

LibPq loaded;

std::expected<void, std::string> load() {
  auto opened = open_library(LIBPQ_FILE, HOMEBREW_DIRECTORIES);
  if (!opened) return std::unexpected(opened.error());
  void* library = *opened;
  const auto failed = [](const char* step) {
    const char* reason = dlerror();
    return std::unexpected(std::string("PostgreSQL's client library (") + LIBPQ_FILE + ") could not be " + step +
                           ": " + (reason != nullptr ? reason : "unknown reason"));
  };
  // Never closed: the functions stay in use until the process ends.
#define CORVEL_LIBPQ_RESOLVE(name)                                                \
  loaded.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));       \
  if (loaded.name == nullptr) return failed("used (it has no " #name ")");
  CORVEL_LIBPQ_FUNCTIONS(CORVEL_LIBPQ_RESOLVE)
#undef CORVEL_LIBPQ_RESOLVE
  return {};
}

}  // namespace

std::expected<void*, std::string> open_library(const char* file, std::span<const char* const> directories) {
  if (void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL)) return library;
  const char* reason = dlerror();
  std::string error = std::string("PostgreSQL's client library (") + file +
                      ") could not be loaded: " + (reason != nullptr ? reason : "unknown reason");
  std::string looked = "the loader's search path";
  for (const char* directory : directories) {
    const std::string path = std::string(directory) + "/" + file;
    if (void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
    looked += std::string(", ") + directory;
  }
  return std::unexpected(error + " (looked in " + looked + ")");
}

std::expected<const LibPq*, std::string> load_libpq() {
  static std::once_flag once;
  static std::expected<void, std::string> outcome;
  std::call_once(once, [] { outcome = load(); });
  if (!outcome) return std::unexpected(outcome.error());
  return &loaded;
}

const LibPq& pq() { return loaded; }

}  // namespace corvel_dingtalk::sql
