#pragma once

// What a listener does about the reactions nobody took back: a reply takes back the reaction on
// the message it answers, but a message that is never answered (or whose take-back went
// unanswered) keeps its "thinking" reaction for ever. Every listener, on a thread of its own,
// takes back the reactions older than the settings' maximum age, whichever host put them,
// SWEEP_CALLS_PER_MINUTE at most, a reaction at a time; each is marked taken back in the journal
// before its call, by one UPDATE that only one listener can win, so several listeners sharing the
// journal take each back once.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "comms_adapter/dingtalk/api.hpp"
#include "journal/database.hpp"
#include "reaction_settings.hpp"

namespace corvel_dingtalk {

inline constexpr std::chrono::seconds SWEEP_INTERVAL{10};
inline constexpr int SWEEP_CALLS_PER_MINUTE = 30;

class ReactionSweeper {
 public:
  // The journal is opened on the first round (and again after a failure) with `open_journal`.
  using JournalOpener = std::function<std::expected<sql::Database, std::string>()>;
  // Starts the thread; the first round is at once, the next every SWEEP_INTERVAL. `by` is what
  // the journal says took the reactions back (the listener's key).
  ReactionSweeper(JournalOpener open_journal, std::unique_ptr<comms_adapter::dingtalk::Api> api,
                  ReactionSettings settings, std::string by, std::string robot);
  // Stops (see `stop`) and waits for the thread.
  ~ReactionSweeper();
  ReactionSweeper(const ReactionSweeper&) = delete;
  ReactionSweeper& operator=(const ReactionSweeper&) = delete;

  // Asks the thread to end after the call under way, if any; returns at once.
  void stop();

 private:
  void run();
  // One round: up to the round's calls, while overdue reactions are left.
  void sweep();

  JournalOpener open_journal_;
  std::optional<sql::Database> journal_;
  std::unique_ptr<comms_adapter::dingtalk::Api> api_;
  ReactionSettings settings_;
  std::string by_;
  std::string robot_;  // whose reactions it takes back: those on the messages its app received
  std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once everything above exists
};

}  // namespace corvel_dingtalk
