#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace corvel_dingtalk {

// Ends the process when the operating system refuses the resources of an asynchronous runtime:
// the one failure that does not become an error text.
[[noreturn]] void runtime_unavailable(const std::exception& why);

// Runs `task` to completion on a single-threaded runtime built for it, on the calling thread.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& why) {
    runtime_unavailable(why);
  }
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(*runtime, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  runtime->run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace corvel_dingtalk
