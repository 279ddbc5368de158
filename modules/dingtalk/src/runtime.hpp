#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

namespace corvel_dingtalk {

// Ends the process when the operating system refuses the resources of an asynchronous runtime:
// the one failure that does not become an error text.
[[noreturn]] void runtime_unavailable(const std::exception& why);

// How long a call to DingTalk goes on silently before block_on says what it waits for.
inline constexpr std::chrono::seconds WAIT_NOTICE_AFTER{2};

// Runs `task` to completion on a single-threaded runtime built for it, on the calling thread.
// With `waiting_for` ("DingTalk to take the message"), a task still running after
// WAIT_NOTICE_AFTER is said on standard error, once: a hanging proxy or a slow API is otherwise a
// silent pause of up to the step time-out.
template <class T>
T block_on(boost::asio::awaitable<T> task, std::string_view waiting_for = {}) {
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& why) {
    runtime_unavailable(why);
  }
  std::optional<T> result;
  std::exception_ptr failure;
  std::optional<boost::asio::steady_timer> notice;
  if (!waiting_for.empty()) {
    notice.emplace(*runtime, WAIT_NOTICE_AFTER);
    notice->async_wait([waiting_for](const boost::system::error_code& cancelled) {
      if (!cancelled) {
        std::fprintf(stderr, "corvel-dingtalk: waiting for %.*s…\n", static_cast<int>(waiting_for.size()),
                     waiting_for.data());
      }
    });
  }
  boost::asio::co_spawn(*runtime, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
    if (notice) notice->cancel();
  });
  runtime->run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace corvel_dingtalk
