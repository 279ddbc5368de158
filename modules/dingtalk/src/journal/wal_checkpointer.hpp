#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Checkpoints a journal's write-ahead log on a connection and a thread of its own, instead of
// inside the commit that takes the log past its size, as SQLite's automatic checkpoint does: that
// commit would otherwise copy the log's pages into the database file and sync it before returning,
// a millisecond or more every few hundred commits, on the thread whose commits are waited on.
//
// The commits of the watched connection report the log's size (sqlite3_wal_hook, which takes the
// place of the automatic checkpoint on that connection); past AT_PAGES, the checkpoint thread runs
// a passive checkpoint, which waits for no reader or writer, as the automatic one would. The
// log's durability is the commits' own (each synced as it is made); the checkpoint syncs the log
// and then the database file, as before, only elsewhere. A checkpoint that finds the log in use
// (another process checkpointing) is tried again at the next commit past the size.
//
// The log starts over only at a commit that finds every frame copied. Commits that follow each
// other closely keep adding frames while the thread copies, so the log would grow for as long as
// they do: the thread copies again at every further AT_PAGES, and past INLINE_AT_PAGES the commit
// checkpoints itself, as SQLite's automatic checkpoint would have, without copying again what
// the thread already copied.
namespace corvel_dingtalk::sql {

class WalCheckpointer {
 public:
  // SQLite's own default for its automatic checkpoint: the log stays as large as it was.
  static constexpr int AT_PAGES = 1000;
  static constexpr int INLINE_AT_PAGES = 4 * AT_PAGES;

  // Watches the commits of `watched` (which must outlive this object), whose main database is the
  // file `path`. The thread takes no signal.
  WalCheckpointer(sqlite3* watched, std::string path);
  // Waits for a checkpoint under way, and gives the watched connection back its automatic one.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

 private:
  static int on_commit(void* self, sqlite3* handle, const char* database, int pages);
  void run();

  sqlite3* watched_;
  std::string path_;
  int next_at_pages_ = AT_PAGES;  // the watched connection's alone: its commits call the hook
  std::mutex mutex_;
  std::condition_variable due_or_stopping_;
  bool due_ = false;          // guarded by mutex_
  bool checkpointing_ = false;  // guarded by mutex_
  bool stopping_ = false;     // guarded by mutex_
  std::thread thread_;        // last: starts once everything above exists
};

}  // namespace corvel_dingtalk::sql
