#include "journal/libpq.hpp"

#include <dlfcn.h>

#include <mutex>

namespace corvel_dingtalk::sql {
namespace {

#ifdef __APPLE__
constexpr const char* LIBPQ_FILE = "libpq.5.dylib";
#else
constexpr const char* LIBPQ_FILE = "libpq.so.5";
#endif

LibPq loaded;

std::expected<void, std::string> load() {
  void* library = dlopen(LIBPQ_FILE, RTLD_NOW | RTLD_LOCAL);
  const auto failed = [](const char* step) {
    const char* reason = dlerror();
    return std::unexpected(std::string("PostgreSQL's client library (") + LIBPQ_FILE + ") could not be " + step +
                           ": " + (reason != nullptr ? reason : "unknown reason"));
  };
  if (library == nullptr) return failed("loaded");
  // Never closed: the functions stay in use until the process ends.
#define CORVEL_LIBPQ_RESOLVE(name)                                                \
  loaded.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));       \
  if (loaded.name == nullptr) return failed("used (it has no " #name ")");
  CORVEL_LIBPQ_FUNCTIONS(CORVEL_LIBPQ_RESOLVE)
#undef CORVEL_LIBPQ_RESOLVE
  return {};
}

}  // namespace

std::expected<const LibPq*, std::string> load_libpq() {
  static std::once_flag once;
  static std::expected<void, std::string> outcome;
  std::call_once(once, [] { outcome = load(); });
  if (!outcome) return std::unexpected(outcome.error());
  return &loaded;
}

const LibPq& pq() { return loaded; }

}  // namespace corvel_dingtalk::sql
