#pragma once

// The channel's socket task: the reconnect loop, on an io_context of its own and a thread of its
// own. It lives as long as this object: destroying it lets the open session write the
// acknowledgements it was handed (for at most ACK_FLUSH_PATIENCE), then stops the runtime, which
// abandons the task at its current suspension point, joins the thread and closes whatever socket
// was open.

#include "comms_adapter/dingtalk/api.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "pending_acks.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace comms_adapter::dingtalk {

class SocketTask {
 public:
  SocketTask(std::shared_ptr<Api> api, std::shared_ptr<Shared> shared, StreamOptions options);
  ~SocketTask();
  SocketTask(const SocketTask&) = delete;
  SocketTask& operator=(const SocketTask&) = delete;

  // Hands `receipts` to the open session (see DingTalkChannel::acknowledge); any thread.
  void acknowledge(std::vector<Receipt> receipts);

 private:
  PendingAcks acks_;  // before io_: outlives the coroutine frames that io_ destroys
  net::io_context io_;
  std::thread thread_;
};

// Registers, serves one session, and starts over for as long as it runs: at once after the
// gateway rotated the connection, after a back-off of 1, 2, 4, …, 60 units after a failure. Only a
// rotation resets the back-off. Reports only through `shared`'s link; logs nothing itself.
net::awaitable<void> run_socket(std::shared_ptr<Api> api, std::shared_ptr<Shared> shared, StreamOptions options,
                                PendingAcks& acks);

}  // namespace comms_adapter::dingtalk
