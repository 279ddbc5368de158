#include "comms_adapter/dingtalk/stream.hpp"

#include <iterator>
#include <utility>

namespace comms_adapter::dingtalk {

unsigned next_backoff(unsigned current) { return current * 2 >= MAX_BACKOFF ? MAX_BACKOFF : current * 2; }

void Shared::push(Inbound message, Receipt receipt) {
  std::size_t length = 0;
  {
    std::lock_guard inbox(inbox_mutex_);
    inbox_.push_back(Delivery{std::move(message), std::move(receipt)});
    length = inbox_.size() + taps_.size();
  }
  announce_arrival(length);
}

void Shared::push_tap(wire::CardCallback tap, Receipt receipt) {
  std::size_t length = 0;
  {
    std::lock_guard inbox(inbox_mutex_);
    taps_.push_back(TapDelivery{std::move(tap), std::move(receipt)});
    length = inbox_.size() + taps_.size();
  }
  announce_arrival(length);
}

void Shared::announce_arrival(std::size_t length) const {
  if (length != 1 && length != INBOX_HURRY) return;
  if (arrival_waker_) {
    arrival_waker_();
  } else {
    wake();
  }
}

bool Shared::has_room() const {
  std::lock_guard inbox(inbox_mutex_);
  return inbox_.size() + taps_.size() < INBOX_CAPACITY;
}

std::vector<TapDelivery> Shared::drain_taps() {
  std::lock_guard inbox(inbox_mutex_);
  std::vector<TapDelivery> taps(std::make_move_iterator(taps_.begin()), std::make_move_iterator(taps_.end()));
  taps_.clear();
  return taps;
}

std::vector<Delivery> Shared::drain_deliveries() {
  std::lock_guard inbox(inbox_mutex_);
  std::vector<Delivery> deliveries(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(inbox_.end()));
  inbox_.clear();
  return deliveries;
}

std::vector<Inbound> Shared::drain() {
  std::vector<Delivery> deliveries = drain_deliveries();
  std::vector<Inbound> messages;
  messages.reserve(deliveries.size());
  for (Delivery& delivery : deliveries) messages.push_back(std::move(delivery.message));
  return messages;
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
