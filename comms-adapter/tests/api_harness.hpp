#pragma once

// Shared by the DingTalk transport's tests: driving one coroutine to its end, and an Api aimed at
// a running dingtalk-sandbox.

#include "comms_adapter/dingtalk/api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

// Readable failures: gtest would print these records as raw bytes.
namespace comms_adapter {

inline void PrintTo(const Error& error, std::ostream* os) { *os << "Error{" << error.render() << "}"; }
inline void PrintTo(const Sent& sent, std::ostream* os) { *os << "Sent{" << ::testing::PrintToString(sent.id) << "}"; }
inline void PrintTo(const Down& down, std::ostream* os) { *os << "Down{" << down.reason << "}"; }

template <class T>
void PrintTo(const std::expected<T, Error>& result, std::ostream* os) {
  if (result) {
    *os << ::testing::PrintToString(*result);
  } else {
    PrintTo(result.error(), os);
  }
}

}  // namespace comms_adapter

namespace comms_adapter::dingtalk::testing {

// Runs `task` on a fresh single-threaded runtime, as the send and status verbs do.
template <class T>
T run(net::awaitable<T> task) {
  net::io_context io;
  std::optional<T> result;
  net::co_spawn(io, std::move(task), [&result](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result = std::move(value);
  });
  io.run();
  if (!result) throw std::runtime_error("the task never completed");
  return std::move(*result);
}

// Options that send every request to `base_url`.
inline ApiOptions options_for(const std::string& base_url) {
  ApiOptions options;
  options.base = api_base_endpoint(base_url);
  return options;
}

// The sandbox records requests by path; these are the paths the tests look up.
inline const std::string TOKEN = std::string(TOKEN_PATH);
inline const std::string USER_SEND = std::string(USER_SEND_PATH);
inline const std::string GROUP_SEND = std::string(GROUP_SEND_PATH);

}  // namespace comms_adapter::dingtalk::testing
