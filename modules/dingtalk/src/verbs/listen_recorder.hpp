#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comms_adapter/channel.hpp"
#include "comms_adapter/dingtalk/stream.hpp"
#include "journal/database.hpp"
#include "journal/listeners.hpp"
#include "journal/row_insert.hpp"

// What `listen` has taken from the channel and not yet committed to the journal.
//
// DingTalk is told a message arrived only once it is stored: each message's receipt goes to the
// acknowledger after the commit of its batch (or after its spilled line is written), never
// before, so a listener killed at any moment has acknowledged nothing it had not stored, and
// DingTalk pushes the rest again. A message the journal already holds (a push repeated) is
// acknowledged with its batch like any other. A journal that cannot be written for a while
// (another process's lock, a full disk) keeps messages here, unacknowledged, and every store tries
// them again. A store's transaction takes messages, oldest first, for a bounded time and then
// commits, so that a backlog is written in batches (a hundred thousand took 27 s in one
// transaction on PostgreSQL) and the final store's deadline is checked between them. The hold is
// bounded, and nothing in it is ever dropped: the loop takes from the channel only while the hold
// has room for a full inbox, so once the journal has been unwritable for long enough the
// channel's inbox fills and the socket stops reading.
//
// The recorder also keeps this listener's heartbeat (journal/listeners.hpp): one noted while the
// stream is connected is written with the next store, in the same transaction as its batch.
//
// Threads: `take`, `room` and `connected_at` may run on any thread, at the same time as a store; the stores,
// `spill` and the journal belong to one thread at a time, which also calls the acknowledger.
namespace corvel_dingtalk {

inline constexpr std::size_t HOLD_CAPACITY = 100'000;
// How long one transaction takes messages before it commits: a backlog goes in several commits,
// and the final store's deadline is checked between them.
inline constexpr std::chrono::milliseconds TRANSACTION_TIME = std::chrono::seconds(1);

struct RecorderLimits {
  std::size_t capacity = HOLD_CAPACITY;                  // messages held at most
  std::chrono::milliseconds transaction = TRANSACTION_TIME;  // after its first chunk
  // Messages written together by one multi-row statement; the transaction's time is checked
  // between chunks.
  std::size_t chunk = sql::RowInsert::MAX_ROWS;
};

class Recorder {
 public:
  enum class Echo { Lines, Quiet };
  // Given the receipts of the messages just stored, oldest first; must not wait on the socket.
  using Acknowledger = std::function<void(std::vector<comms_adapter::dingtalk::Receipt>)>;

  // `listener_key`: this listener's heartbeat key (journal/listeners).
  Recorder(sql::Database journal, Echo echo, Acknowledger acknowledge, RecorderLimits limits = {},
           std::string listener_key = this_listener_key(""));

  // Appends `deliveries` to the hold. The caller keeps within `room()`; the hold never drops.
  void take(std::vector<comms_adapter::dingtalk::Delivery> deliveries);

  // How many more messages may be taken: the capacity less what is held and what a store under
  // way is writing (which comes back to the hold if the store fails).
  std::size_t room() const;

  // Notes that the stream was connected at `at` (seconds since the epoch), for the next store to
  // write as this listener's heartbeat; a store runs even when nothing else is held.
  void connected_at(std::int64_t at);

  // Removes this listener's heartbeat, on the way out; a journal that cannot be written leaves it
  // to go stale.
  void sign_off();

  // Stores what is held, oldest first, in one transaction that takes chunks of messages for at
  // most `RecorderLimits::transaction` (and at least one chunk), then prints a "← …" line for each new row and
  // acknowledges the batch; the rest stays held, and `backlogged()` says so. The hold is not
  // locked while the journal is written. On failure the batch stays held (and unacknowledged),
  // ahead of what was taken meanwhile, and the error is the journal's text.
  std::expected<void, std::string> store();

  // Stores batch after batch until nothing is held, waiting out other writers, or until `deadline`
  // passes; then the error says why something is still held. A batch begun before the deadline
  // may end after it, but never waits on the database past it.
  std::expected<void, std::string> store_before(std::chrono::steady_clock::time_point deadline);

  // Writes each held message to standard error as one JSON line, so that a service log keeps what
  // the journal could not (`import` puts such lines back), acknowledges them, and returns how many
  // there were.
  std::size_t spill();

  std::size_t held() const;

  // Whether the last store ran out of time before it had written everything held, so the next
  // has no reason to wait for more.
  bool backlogged() const;

  // Whether the last store failed only because another writer (another listener, of this robot
  // or another, or any other process on the journal) held a lock it needed: nothing is wrong with
  // the journal, so the next store may begin at once instead of after a failure's pause.
  bool contended() const;

 private:
  using Batch = std::deque<comms_adapter::dingtalk::Delivery>;

  // store(), with no wait on the database past `deadline`.
  std::expected<void, std::string> store_within(std::chrono::steady_clock::time_point deadline);
  // How many of `batch`, from the front, were committed.
  std::expected<std::size_t, std::string> write(const Batch& batch, std::optional<std::int64_t> heartbeat);
  void acknowledge(Batch& batch) const;

  sql::Database journal_;
  std::string listener_key_;
  Echo echo_;
  Acknowledger acknowledge_;
  RecorderLimits limits_;
  mutable std::mutex mutex_;
  Batch held_;                               // guarded by mutex_
  std::size_t writing_ = 0;                  // guarded by mutex_: the batch of the store under way
  bool backlogged_ = false;                  // guarded by mutex_
  bool contended_ = false;                   // guarded by mutex_
  std::optional<std::int64_t> heartbeat_;    // guarded by mutex_: not yet written
};

}  // namespace corvel_dingtalk
