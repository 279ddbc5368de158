/*
 * Supplies the stream's logger, made on first use as a clone of spdlog's default logger under
 * STREAM_LOG_TARGET, unless one is already registered by that name.
 */
#include "stream_log.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace comms_adapter::dingtalk {

spdlog::logger& stream_log() {
  // Initialised once, even when threads race here; a logger registered under the name later is not
  // picked up.
  static const std::shared_ptr<spdlog::logger> logger = [] {
    const std::string name(STREAM_LOG_TARGET);
    if (auto registered = spdlog::get(name)) return registered;
    auto created = spdlog::default_logger()->clone(name);
    try {
      spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
      // Registered by another thread since the lookup: use that one.
      if (auto registered = spdlog::get(name)) return registered;
    }
    return created;
  }();
  return *logger;
}

}  // namespace comms_adapter::dingtalk
