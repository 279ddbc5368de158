#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

// One line per record on standard error: "[{LEVEL} {target}] {message}", no time stamp, no
// colour. The target is the logger's name: `corvel_dingtalk` for the program itself.
namespace corvel_dingtalk {

inline constexpr const char* LOG_LEVEL_VARIABLE = "CORVEL_DINGTALK_LOG";
// spdlog's conventional variable, consulted only when ours is absent or not valid UTF-8.
inline constexpr const char* GENERIC_LOG_LEVEL_VARIABLE = "SPDLOG_LEVEL";

// The level from the two variables' values (null when absent): the first one present and
// valid UTF-8 decides; it must name a level whole, ignoring ASCII case, or the level is warn.
spdlog::level::level_enum choose_level(const char* own, const char* generic);

// Installs the stderr sink and the line format for every logger, and sets the level from the
// environment. Call once, before any thread starts.
void install_logger();

// The program's own logger (target `corvel_dingtalk`).
spdlog::logger& log();

}  // namespace corvel_dingtalk
