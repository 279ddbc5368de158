#pragma once

// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking its thread, so
// it may be held across a co_await (the token fetch holds it across a network request). It works
// across threads and strands. The lock is a one-slot channel: filling the slot takes the lock,
// emptying it lets the next waiter in, in arrival order.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <utility>

namespace comms_adapter::dingtalk {

namespace net = boost::asio;

class AsyncLock {
 public:
  // Holds the lock until destroyed.
  class Guard {
   public:
    explicit Guard(AsyncLock& lock) : lock_(&lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    AsyncLock* lock_;
  };

  AsyncLock();

  // The lock, or nothing when the wait was cancelled.
  net::awaitable<std::optional<Guard>> acquire();

 private:
  // The slot's home, never run: each waiter resumes on its coroutine's executor, so the slot only
  // needs a context to belong to. Asio's system executor would do as well, but its context starts
  // a pool of threads that would then idle for the life of the process.
  net::io_context home_;
  net::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace comms_adapter::dingtalk
