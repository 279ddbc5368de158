#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "journal/database.hpp"
#include "journal/journal_watch.hpp"
#include "journal/open_cards.hpp"

// The journal's record of the card one `send --stream` writes, for as long as it is open
// (journal/open_cards): the row is written before the card goes out and removed once the card is
// finished, and says after each streaming call what the card shows, so that a listener can finish
// the card with that text should this run end without a word. A thread of its own sleeps on the
// journal (the file's watch, or PostgreSQL's notifications) for a stop tap that a listener
// journaled, whichever host it runs on.
namespace corvel_dingtalk {

class CardRecord {
 public:
  using Clock = std::chrono::steady_clock;
  // Called once, on the watching thread, with the staff id of who stopped the card.
  using Stopped = std::function<void(std::string by)>;

  // `card` is the row to write, all but its id and content; the journal is opened here.
  static std::expected<std::unique_ptr<CardRecord>, std::string> open(OpenCard card,
                                                                      std::chrono::seconds word_interval);
  ~CardRecord();
  CardRecord(const CardRecord&) = delete;
  CardRecord& operator=(const CardRecord&) = delete;

  // The row of card `id` that will show `content`, written before its delivery; then the watch.
  std::expected<void, std::string> opened(const std::string& id, const std::string& content, Stopped stopped);
  // The card shows `content` (or, with the same content, this run still writes it). False once a
  // listener has taken the card for abandoned (this run was silent too long) and finished it.
  bool note(const std::string& content);
  // When the writer should speak next even with nothing new to show.
  Clock::time_point word_due() const { return word_due_; }
  // The card is finished or was never delivered: the watch ends and the row goes. Call it before
  // the runtime that `stopped` posts to is gone.
  void closed();

 private:
  CardRecord(std::filesystem::path path, sql::Database journal, JournalWatch watch, OpenCard card,
             std::chrono::seconds word_interval, bool postgres);
  void watch_for_stop(Stopped stopped);

  std::filesystem::path path_;
  sql::Database journal_;
  JournalWatch watch_;
  OpenCard card_;
  std::chrono::seconds word_interval_;
  bool postgres_;
  Clock::time_point word_due_ = Clock::time_point::max();
  bool open_ = false;
  std::thread watcher_;
};

}  // namespace corvel_dingtalk
