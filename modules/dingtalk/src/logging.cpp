#include "logging.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "corvel_core/text.hpp"

namespace corvel_dingtalk {
namespace {

constexpr const char* PROGRAM_TARGET = "corvel_dingtalk";

constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 6> LEVEL_NAMES{{
    {"off", spdlog::level::off},
    {"error", spdlog::level::err},
    {"warn", spdlog::level::warn},
    {"info", spdlog::level::info},
    {"debug", spdlog::level::debug},
    {"trace", spdlog::level::trace},
}};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<spdlog::level::level_enum> level_named(std::string_view value) {
  for (const auto& [name, level] : LEVEL_NAMES) {
    if (equals_ignoring_ascii_case(value, name)) return level;
  }
  return std::nullopt;
}

std::string_view level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

// spdlog's pattern language cannot spell our level words, so the line is written by hand.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto append = [&dest](std::string_view text) { dest.append(text.data(), text.data() + text.size()); };
    append("[");
    append(level_word(msg.level));
    append(" ");
    append(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    append("] ");
    append(std::string_view(msg.payload.data(), msg.payload.size()));
    append("\n");
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

}  // namespace

spdlog::level::level_enum choose_level(const char* own, const char* generic) {
  for (const char* value : {own, generic}) {
    if (value == nullptr || !corvel_core::text::is_valid_utf8(value)) continue;
    return level_named(value).value_or(spdlog::level::warn);
  }
  return spdlog::level::warn;
}

void install_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(std::make_unique<LineFormatter>());
  auto program = std::make_shared<spdlog::logger>(PROGRAM_TARGET, std::move(sink));
  program->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(program);
  spdlog::set_level(choose_level(std::getenv(LOG_LEVEL_VARIABLE), std::getenv(GENERIC_LOG_LEVEL_VARIABLE)));
}

spdlog::logger& log() { return *spdlog::default_logger_raw(); }

}  // namespace corvel_dingtalk
