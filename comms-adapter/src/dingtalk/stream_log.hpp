#pragma once

// The one logger of the channel library, target "comms_adapter::dingtalk::stream". Only the
// socket task logs.

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace comms_adapter::dingtalk {

inline constexpr std::string_view STREAM_LOG_TARGET = "comms_adapter::dingtalk::stream";

// The logger registered under STREAM_LOG_TARGET; when the program registered none, a copy of the
// default logger (its sinks, format and level) under that name.
spdlog::logger& stream_log();

}  // namespace comms_adapter::dingtalk
