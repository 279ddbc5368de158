#pragma once

// The acknowledgements a consumer has handed back (Acknowledge::WhenStored), waiting for the open
// session to write them. Used on the socket thread only: the consumer's threads reach it by a post
// to the socket task's io_context, so nothing here is locked and no consumer ever waits on the
// socket.
//
// Each session gets a number of its own, which the receipts of the frames it reads carry; a receipt
// of any other session is dropped, because its frame can only be acknowledged on the connection
// that carried it and DingTalk pushes the message again once that connection is gone.

#include "comms_adapter/dingtalk/stream.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace comms_adapter::dingtalk {

class PendingAcks {
 public:
  // A session begins: the number for its receipts. `wake` is the timer the session waits on,
  // cancelled whenever there is something for it to write.
  std::uint64_t open(net::steady_timer& wake);
  // The session has ended: what it did not write is dropped, and a flush waiting for it is over.
  void close();

  // Keeps the frame ids of the open session's receipts, in order, and wakes the session.
  void add(std::vector<Receipt> receipts);

  // The oldest frame id still to acknowledge, or null; `pop` it once its acknowledgement is written.
  const std::string* front() const { return frame_ids_.empty() ? nullptr : &frame_ids_.front(); }
  void pop();

  // Calls `flushed` once nothing is left to write: at once when nothing is, otherwise once the
  // last acknowledgement is written or the session ends.
  void when_flushed(std::function<void()> flushed);

 private:
  void settle();

  std::uint64_t sessions_ = 0;  // numbers given out so far
  std::uint64_t open_ = 0;      // the open session's number; 0 between sessions
  net::steady_timer* wake_ = nullptr;
  std::deque<std::string> frame_ids_;
  std::function<void()> flushed_;
};

}  // namespace comms_adapter::dingtalk
