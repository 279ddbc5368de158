#include "journal/wal_checkpointer.hpp"

#include <cstring>
#include <memory>
#include <utility>

#include "signals_blocked.hpp"

namespace corvel_dingtalk::sql {
namespace {

struct Close {
  void operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
};

std::thread started_without_signals(WalCheckpointer* checkpointer, void (WalCheckpointer::*run)()) {
  const SignalsBlocked all;
  return std::thread(run, checkpointer);
}

// A connection of the checkpoint thread's own, once it has read the file: a connection learns that
// its file is in WAL mode, and opens the log, on its first read. None when either fails.
std::unique_ptr<sqlite3, Close> checkpoint_connection(const std::string& path) {
  sqlite3* opened = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, Close> connection(opened);
  if (code != SQLITE_OK || sqlite3_exec(opened, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
    connection.reset();
  }
  return connection;
}

}  // namespace

WalCheckpointer::WalCheckpointer(sqlite3* watched, std::string path)
    : watched_(watched), path_(std::move(path)), thread_(started_without_signals(this, &WalCheckpointer::run)) {
  sqlite3_wal_hook(watched_, &WalCheckpointer::on_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_autocheckpoint(watched_, AT_PAGES);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  due_or_stopping_.notify_one();
  thread_.join();
}

int WalCheckpointer::on_commit(void* self, sqlite3* handle, const char* database, int pages) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  if (std::strcmp(database, "main") != 0) return SQLITE_OK;
  if (pages < AT_PAGES) {
    checkpointer->next_at_pages_ = AT_PAGES;  // the log started over
    return SQLITE_OK;
  }
  if (pages >= INLINE_AT_PAGES) {
    // Busy (the thread's checkpoint under way) is no failure of the commit: the next one tries again.
    sqlite3_wal_checkpoint_v2(handle, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  // Once a checkpoint is asked for, the next waits for another AT_PAGES: the commits that follow
  // still count the frames it copies.
  if (pages < checkpointer->next_at_pages_) return SQLITE_OK;
  checkpointer->next_at_pages_ = pages + AT_PAGES;
  {
    std::lock_guard lock(checkpointer->mutex_);
    if (checkpointer->checkpointing_) return SQLITE_OK;
    checkpointer->due_ = true;
  }
  checkpointer->due_or_stopping_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  // Opened at once, not when the log first fills: what a listener holds open stays the same from
  // its first seconds on (the soak counts a listener's descriptors growing later as a leak), and
  // a connection that has read only the file's header costs a few KiB.
  std::unique_ptr<sqlite3, Close> connection = checkpoint_connection(path_);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      due_or_stopping_.wait(lock, [this] { return due_ || stopping_; });
      if (stopping_) return;
      due_ = false;
      checkpointing_ = true;
    }
    if (!connection) connection = checkpoint_connection(path_);  // the first try failed
    // A checkpoint that fails (another one under way, the file unreadable) leaves the log as it
    // is, for the next try.
    if (connection) sqlite3_wal_checkpoint_v2(connection.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    std::lock_guard lock(mutex_);
    checkpointing_ = false;
  }
}

}  // namespace corvel_dingtalk::sql
