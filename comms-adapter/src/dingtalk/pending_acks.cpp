/*
 * Queues frame ids for the open session; pop and close both end in settle, which reports an
 * emptied queue.
 */
#include "pending_acks.hpp"

#include <utility>

namespace comms_adapter::dingtalk {

std::uint64_t PendingAcks::open(net::steady_timer& wake) {
  wake_ = &wake;
  // Counting starts at 1, so 0 can mean no session.
  open_ = ++sessions_;
  return open_;
}

void PendingAcks::close() {
  wake_ = nullptr;
  open_ = 0;
  frame_ids_.clear();
  settle();
}

void PendingAcks::add(std::vector<Receipt> receipts) {
  const std::size_t before = frame_ids_.size();
  for (Receipt& receipt : receipts) {
    if (open_ != 0 && receipt.session == open_) frame_ids_.push_back(std::move(receipt.frame_id));
  }
  // An id is kept only while a session is open, so wake_ is set here.
  if (frame_ids_.size() != before) wake_->cancel();
}

void PendingAcks::pop() {
  frame_ids_.pop_front();
  settle();
}

void PendingAcks::when_flushed(std::function<void()> flushed) {
  flushed_ = std::move(flushed);
  settle();
}

void PendingAcks::settle() {
  // The callback is taken out before it runs, so it runs once and may register another.
  if (frame_ids_.empty() && flushed_) std::exchange(flushed_, nullptr)();
}

}  // namespace comms_adapter::dingtalk
