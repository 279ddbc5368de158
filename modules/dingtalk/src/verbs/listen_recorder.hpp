#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comms_adapter/channel.hpp"
#include "journal/sqlite.hpp"

// What `listen` has taken from the channel and not yet committed to the journal.
//
// DingTalk was told every one of these arrived, so none may be lost to a journal that cannot be
// written for a while (another process's lock, a full disk): they wait here, and every store tries
// them all again in one transaction. The hold is bounded, and nothing in it is ever dropped: the
// loop takes from the channel only while the hold has room for a full inbox, so once the journal
// has been unwritable for long enough the channel's inbox fills and the socket stops reading.
//
// The recorder also keeps this listener's heartbeat (journal/listeners.hpp): one noted while the
// stream is connected is written with the next store, in the same transaction as its batch.
//
// Threads: `take`, `room` and `connected_at` may run on any thread, at the same time as a store; the stores,
// `spill` and the journal belong to one thread at a time.
namespace corvel_dingtalk {

inline constexpr std::size_t HOLD_CAPACITY = 100'000;

class Recorder {
 public:
  enum class Echo { Lines, Quiet };

  // `capacity` is HOLD_CAPACITY outside tests.
  Recorder(sqlite::Database journal, Echo echo, std::size_t capacity = HOLD_CAPACITY);

  // Appends `messages` to the hold. The caller keeps within `room()`; the hold never drops.
  void take(std::vector<comms_adapter::Inbound> messages);

  // How many more messages may be taken: the capacity less what is held and what a store under
  // way is writing (which comes back to the hold if the store fails).
  std::size_t room() const;

  // Notes that the stream was connected at `at` (seconds since the epoch), for the next store to
  // write as this listener's heartbeat; a store runs even when nothing else is held.
  void connected_at(std::int64_t at);

  // Removes this listener's heartbeat, on the way out; a journal that cannot be written leaves it
  // to go stale.
  void sign_off();

  // Stores everything held in one transaction, then prints a "← …" line for each new row. The
  // hold is not locked while the journal is written. On failure everything stays held, ahead of
  // what was taken meanwhile, and the error is the journal's text.
  std::expected<void, std::string> store();

  // Stores until it succeeds or `deadline` passes, waiting out other writers; the last error when
  // it never succeeded.
  std::expected<void, std::string> store_before(std::chrono::steady_clock::time_point deadline);

  // Writes each held message to standard error as one JSON line, so that a service log keeps what
  // the journal could not (`import` puts such lines back), and returns how many there were.
  std::size_t spill();

  std::size_t held() const;

 private:
  std::expected<void, std::string> write(const std::deque<comms_adapter::Inbound>& batch,
                                         std::optional<std::int64_t> heartbeat);

  sqlite::Database journal_;
  std::string listener_key_;
  Echo echo_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<comms_adapter::Inbound> held_;  // guarded by mutex_
  std::size_t writing_ = 0;                  // guarded by mutex_: the batch of the store under way
  std::optional<std::int64_t> heartbeat_;    // guarded by mutex_: not yet written
};

}  // namespace corvel_dingtalk
