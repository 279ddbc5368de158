#include "socket_task.hpp"

#include "stream_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/post.hpp>

#include <exception>
#include <future>
#include <string>

namespace comms_adapter::dingtalk {

net::awaitable<void> run_socket(std::shared_ptr<Api> api, std::shared_ptr<Shared> shared, StreamOptions options,
                                PendingAcks& acks) {
  net::steady_timer sleep(co_await net::this_coro::executor);
  unsigned backoff = 1;
  for (;;) {
    shared->set_link(LinkConnecting{"registering with the gateway"});
    auto session = co_await one_session(*api, *shared, options, acks);
    if (session) {
      backoff = 1;
      continue;
    }
    const std::string reason = session.error() + "; retrying";
    shared->set_link(LinkRetrying{reason});
    const auto delay = options.backoff_unit * backoff;
    if (options.on_backoff) options.on_backoff(delay, reason);
    sleep.expires_after(delay);
    co_await sleep.async_wait(net::as_tuple(net::use_awaitable));
    backoff = next_backoff(backoff);
  }
}

SocketTask::SocketTask(std::shared_ptr<Api> api, std::shared_ptr<Shared> shared, StreamOptions options) : io_(1) {
  net::co_spawn(io_, run_socket(std::move(api), shared, std::move(options), acks_),
                [shared](std::exception_ptr failure) {
                  // Only an exception ends the loop (allocation failure, a broken invariant): say so
                  // through the link, where health finds it, instead of ending the process.
                  if (!failure) return;
                  try {
                    std::rethrow_exception(failure);
                  } catch (const std::exception& error) {
                    shared->set_link(LinkRetrying{std::string("socket task stopped: ") + error.what()});
                  } catch (...) {
                    shared->set_link(LinkRetrying{"socket task stopped"});
                  }
                });
  thread_ = std::thread([this] { io_.run(); });
}

SocketTask::~SocketTask() {
  // Shared with the socket thread, which may fulfil it after the wait below has given up.
  auto flushed = std::make_shared<std::promise<void>>();
  auto done = flushed->get_future();
  net::post(io_, [this, flushed] { acks_.when_flushed([flushed] { flushed->set_value(); }); });
  // A runtime that has run out of work (its task ended on an exception) would never run the post.
  if (!io_.stopped()) done.wait_for(ACK_FLUSH_PATIENCE);
  io_.stop();
  thread_.join();
}

void SocketTask::acknowledge(std::vector<Receipt> receipts) {
  net::post(io_, [this, receipts = std::move(receipts)]() mutable { acks_.add(std::move(receipts)); });
}

}  // namespace comms_adapter::dingtalk
