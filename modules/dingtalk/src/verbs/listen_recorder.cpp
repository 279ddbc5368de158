#include "verbs/listen_recorder.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <thread>
#include <utility>

#include "corvel_core/text.hpp"
#include "journal/listeners.hpp"
#include "journal/messages.hpp"
#include "journal/reply_routes.hpp"
#include "journal/spilled_line.hpp"
#include "pane_text.hpp"

namespace corvel_dingtalk {
namespace {

using comms_adapter::Inbound;
using comms_adapter::dingtalk::Delivery;
using comms_adapter::dingtalk::Receipt;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PRINTED_CHARACTERS = 80;
// Between two attempts of a store that has a deadline: short enough to catch a released lock
// promptly, long enough not to spin on a full disk.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(100);
// How long the removal of the heartbeat waits for another writer's lock.
constexpr auto SIGN_OFF_PATIENCE = std::chrono::milliseconds(2000);
// The longest a store waits on the database, for an answer or a new connection: a server gone
// silent fails the store (its messages stay held) instead of holding up the listener's stop.
constexpr auto STORE_PATIENCE = std::chrono::seconds(10);

// One line whatever the sender wrote: its line feeds and other control characters are escaped.
std::string line_for(const Inbound& message) {
  std::string line = "← " + pane_name(message.from.display.value_or(message.from.id)) + ": ";
  line += pane_name(corvel_core::text::first_characters(body_text(message), PRINTED_CHARACTERS));
  return line + "\n";
}

}  // namespace

Recorder::Recorder(sql::Database journal, Echo echo, Acknowledger acknowledge, RecorderLimits limits,
                   std::string listener_key)
    : journal_(std::move(journal)),
      listener_key_(std::move(listener_key)),
      echo_(echo),
      acknowledge_(std::move(acknowledge)),
      limits_(limits) {}

void Recorder::take(std::vector<Delivery> deliveries) {
  std::lock_guard lock(mutex_);
  held_.insert(held_.end(), std::make_move_iterator(deliveries.begin()), std::make_move_iterator(deliveries.end()));
}

std::size_t Recorder::room() const {
  std::lock_guard lock(mutex_);
  const std::size_t used = held_.size() + writing_;
  return used >= limits_.capacity ? 0 : limits_.capacity - used;
}

void Recorder::connected_at(std::int64_t at) {
  std::lock_guard lock(mutex_);
  heartbeat_ = at;
}

void Recorder::sign_off() {
  // Worth a longer wait than a store's: this is the last write, and a heartbeat left behind counts
  // this listener as connected for a while after it has gone.
  journal_.set_busy_timeout(static_cast<int>(SIGN_OFF_PATIENCE.count()));
  journal_.bound_waits_by(Clock::now() + SIGN_OFF_PATIENCE);
  (void)remove_heartbeat(journal_, listener_key_);
}

std::size_t Recorder::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

bool Recorder::backlogged() const {
  std::lock_guard lock(mutex_);
  return backlogged_;
}

bool Recorder::contended() const {
  std::lock_guard lock(mutex_);
  return contended_;
}

std::expected<void, std::string> Recorder::store() { return store_within(Clock::now() + STORE_PATIENCE); }

std::expected<void, std::string> Recorder::store_within(Clock::time_point deadline) {
  journal_.bound_waits_by(deadline);
  Batch batch;
  std::optional<std::int64_t> heartbeat;
  {
    std::lock_guard lock(mutex_);
    batch.swap(held_);
    writing_ = batch.size();
    heartbeat.swap(heartbeat_);
    contended_ = false;
  }
  if (batch.empty() && !heartbeat) return {};
  auto written = write(batch, heartbeat);
  // Read before anything else runs on the connection; the rollback of the failed batch left it.
  const bool contended = !written && journal_.lock_contended();
  Batch unwritten;
  if (written) {
    const auto end = batch.begin() + static_cast<std::ptrdiff_t>(*written);
    unwritten.assign(std::make_move_iterator(end), std::make_move_iterator(batch.end()));
    batch.erase(end, batch.end());
    acknowledge(batch);
  } else {
    unwritten.swap(batch);
  }
  std::lock_guard lock(mutex_);
  writing_ = 0;
  backlogged_ = written && !unwritten.empty();
  contended_ = contended;
  // What was not written goes back in front of what was taken meanwhile, so the order of arrival
  // holds.
  held_.insert(held_.begin(), std::make_move_iterator(unwritten.begin()), std::make_move_iterator(unwritten.end()));
  if (written) return {};
  if (!heartbeat_) heartbeat_ = heartbeat;
  return std::unexpected(std::move(written.error()));
}

void Recorder::acknowledge(Batch& batch) const {
  if (batch.empty()) return;
  std::vector<Receipt> receipts;
  receipts.reserve(batch.size());
  for (Delivery& delivery : batch) receipts.push_back(std::move(delivery.receipt));
  acknowledge_(std::move(receipts));
}

std::expected<std::size_t, std::string> Recorder::write(const Batch& batch,
                                                        std::optional<std::int64_t> heartbeat) {
  // The write lock is taken at once, so a busy journal fails here, before any row is written.
  auto transaction = sql::Transaction::begin(journal_, sql::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected("opening batch transaction: " + transaction.error());
  const auto end_of_taking = Clock::now() + limits_.transaction;
  std::string lines;
  std::size_t count = 0;
  std::vector<const comms_adapter::Inbound*> chunk;
  // A chunk at a time, so that the transaction's time is checked between multi-row statements.
  while (count < batch.size() && (count == 0 || Clock::now() < end_of_taking)) {
    chunk.clear();
    for (std::size_t i = count; i < batch.size() && chunk.size() < limits_.chunk; ++i) chunk.push_back(&batch[i].message);
    auto added = store_messages(journal_, chunk);
    if (!added) return std::unexpected(std::move(added.error()));  // the transaction rolls back
    for (std::size_t i = 0; i < chunk.size() && echo_ == Echo::Lines; ++i) {
      if ((*added)[i]) lines += line_for(*chunk[i]);
    }
    count += chunk.size();
  }
  if (heartbeat) {
    if (auto beaten = write_heartbeat(journal_, listener_key_, *heartbeat); !beaten) {
      return std::unexpected(std::move(beaten.error()));
    }
    // With the heartbeat, so a few times a minute: expired routes open nothing any more, and this
    // keeps the table (and the tokens on disk) to the routes still valid.
    if (auto forgotten = forget_expired_routes(journal_, *heartbeat * 1000); !forgotten) {
      return std::unexpected(std::move(forgotten.error()));
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected("committing batch: " + committed.error());
  }
  std::fputs(lines.c_str(), stderr);
  return count;
}

std::expected<void, std::string> Recorder::store_before(Clock::time_point deadline) {
  for (;;) {
    auto stored = store_within(deadline);
    if (stored && held() == 0) return stored;
    if (Clock::now() >= deadline) return stored ? std::unexpected(std::string("out of time to store them")) : stored;
    // Another writer's lock was waited for in the store itself: the next begins at once.
    if (!stored && !contended()) {
      std::this_thread::sleep_for(std::min<Clock::duration>(RETRY_PAUSE, deadline - Clock::now()));
    }
  }
}

std::size_t Recorder::spill() {
  Batch unstored;
  {
    std::lock_guard lock(mutex_);
    unstored.swap(held_);
  }
  std::string lines;
  for (const Delivery& delivery : unstored) lines += spilled_line(delivery.message);
  std::fputs(lines.c_str(), stderr);
  const std::size_t count = unstored.size();
  acknowledge(unstored);
  return count;
}

}  // namespace corvel_dingtalk
