#include "async_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace comms_adapter::dingtalk {

// The slot's executor runs nothing, so a lock can be built before any runtime exists, as the
// channel's constructor requires.
AsyncLock::AsyncLock() : home_(1), slot_(home_.get_executor(), 1) {}

AsyncLock::Guard::~Guard() {
  if (lock_ != nullptr) lock_->slot_.try_receive([](boost::system::error_code) {});
}

net::awaitable<std::optional<AsyncLock::Guard>> AsyncLock::acquire() {
  auto [ec] = co_await slot_.async_send(boost::system::error_code{}, net::as_tuple(net::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return Guard(*this);
}

}  // namespace comms_adapter::dingtalk
