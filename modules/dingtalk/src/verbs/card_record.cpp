#include "verbs/card_record.hpp"

#include <signal.h>

#include <utility>

#include "clock.hpp"
#include "comms_adapter/files.hpp"
#include "journal/journal_changes.hpp"
#include "journal/messages.hpp"
#include "journal/postgres_engine.hpp"
#include "logging.hpp"

namespace corvel_dingtalk {
namespace {

// A writer's journal calls wait this long for another writer's lock: a word that cannot be
// written now goes with the next.
constexpr int RECORD_BUSY_TIMEOUT_MS = 200;
// How long the watch sleeps without any change before it looks at the row anyway.
constexpr auto STOP_LOOK_EVERY = std::chrono::seconds(5);

}  // namespace

std::expected<std::unique_ptr<CardRecord>, std::string> CardRecord::open(OpenCard card,
                                                                         std::chrono::seconds word_interval) {
  auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  if (auto created = comms_adapter::files::create_private_directory(path->parent_path()); !created) {
    return std::unexpected("creating " + path->parent_path().string() + ": " + created.error());
  }
  // Opened before the row is written, so that no stop committed after it is slept through; the
  // run's own loop takes the stop signals.
  auto watch = JournalWatch::open(*path, JournalWatch::Stops::ByRequest);
  if (!watch) return std::unexpected(watch.error());
  auto journal = open_messages(*path, JournalAccess::Write);
  if (!journal) return std::unexpected(journal.error());
  journal->set_busy_timeout(RECORD_BUSY_TIMEOUT_MS);
  const auto postgres = postgres_journal();
  if (!postgres) return std::unexpected(postgres.error());
  return std::unique_ptr<CardRecord>(new CardRecord(std::move(*path), std::move(*journal), std::move(*watch),
                                                    std::move(card), word_interval, postgres->has_value()));
}

CardRecord::CardRecord(std::filesystem::path path, sql::Database journal, JournalWatch watch, OpenCard card,
                       std::chrono::seconds word_interval, bool postgres)
    : path_(std::move(path)),
      journal_(std::move(journal)),
      watch_(std::move(watch)),
      card_(std::move(card)),
      word_interval_(word_interval),
      postgres_(postgres) {}

CardRecord::~CardRecord() { closed(); }

std::expected<void, std::string> CardRecord::opened(const std::string& id, const std::string& content,
                                                    Stopped stopped) {
  card_.card_id = id;
  card_.content = content;
  card_.opened_at = card_.heard_at = now_secs();
  if (auto stored = insert_open_card(journal_, card_); !stored) return stored;
  open_ = true;
  word_due_ = Clock::now() + word_interval_;
  watcher_ = std::thread([this, stopped = std::move(stopped)]() mutable { watch_for_stop(std::move(stopped)); });
  return {};
}

bool CardRecord::note(const std::string& content) {
  if (!open_) return true;
  word_due_ = Clock::now() + word_interval_;
  auto noted = note_card_content(journal_, card_.card_id, content, now_secs());
  // A word that could not be written (another writer's lock) goes with the next one.
  if (!noted) {
    log().warn("card {}: {}", card_.card_id, noted.error());
    return true;
  }
  return *noted;
}

void CardRecord::closed() {
  if (watcher_.joinable()) {
    watch_.request_stop();
    watcher_.join();
  }
  if (!open_) return;
  open_ = false;
  // A row left behind is finished by a listener, which DingTalk refuses harmlessly.
  if (auto closed = close_open_card(journal_, card_.card_id); !closed) log().warn("card {}: {}", card_.card_id, closed.error());
}

void CardRecord::watch_for_stop(Stopped stopped) {
  // The stop signals belong to the run's own wait.
  sigset_t stops;
  sigemptyset(&stops);
  for (int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, stop);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  auto journal = open_messages(path_, JournalAccess::Read);
  if (journal && postgres_) {
    if (auto listening = sql::listen_for_stores(*journal); !listening) journal = std::unexpected(listening.error());
  }
  if (!journal) {
    log().warn("card {}: its stop button cannot be heard: {}", card_.card_id, journal.error());
    return;
  }
  for (;;) {
    auto by = card_stopped_by(*journal, card_.card_id);
    if (by && *by) return stopped(std::move(**by));
    if (!by) log().warn("card {}: {}", card_.card_id, by.error());
    auto slept = sleep_until_changed(*journal, watch_, postgres_, Clock::now() + STOP_LOOK_EVERY);
    if (slept && !*slept) return;  // the card is finished
    if (!slept) {
      log().warn("card {}: {}", card_.card_id, slept.error());
      if (watch_.wait_until(Clock::now() + std::chrono::seconds(1)) == JournalWatch::Woken::Stopped) return;
    }
  }
}

}  // namespace corvel_dingtalk
