#include "comms_adapter/dingtalk/stream.hpp"

#include <iterator>
#include <utility>

namespace comms_adapter::dingtalk {

unsigned next_backoff(unsigned current) { return current * 2 >= MAX_BACKOFF ? MAX_BACKOFF : current * 2; }

void Shared::push(Inbound message) {
  std::size_t length = 0;
  {
    std::lock_guard inbox(inbox_mutex_);
    if (inbox_.size() >= INBOX_CAPACITY) {
      inbox_.pop_front();
      std::lock_guard dropped(dropped_mutex_);
      ++dropped_;
    }
    inbox_.push_back(std::move(message));
    length = inbox_.size();
  }
  if (length == 1 || length == INBOX_HURRY) wake();
}

Shared::Drained Shared::drain() {
  Drained drained;
  std::lock_guard inbox(inbox_mutex_);
  {
    std::lock_guard dropped(dropped_mutex_);
    drained.dropped = std::exchange(dropped_, 0);
  }
  // An overflow report carries no messages; keeping them queued means the report costs none.
  if (drained.dropped != 0) return drained;
  drained.messages.assign(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(inbox_.end()));
  inbox_.clear();
  return drained;
}

void Shared::set_link(Link link) {
  {
    std::lock_guard lock(link_mutex_);
    link_ = std::move(link);
  }
  wake();
}

Link Shared::link() const {
  std::lock_guard lock(link_mutex_);
  return link_;
}

}  // namespace comms_adapter::dingtalk
