#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

// What `inbox --wait` sleeps on: a change of the journal (a commit of `listen`, or of anyone), or
// a stop request (SIGINT, SIGTERM). Where the kernel reports the writes to the journal's
// write-ahead log (inotify, CORVEL_HAVE_INOTIFY), a wait costs nothing until one comes; elsewhere the log's size and
// modification time are looked at every 50 ms. A write can come before its commit is visible, so
// each change also counts again a few times over the following second. Every second the watch
// also makes sure that the journal's path still names the folder and the file it watches: a folder
// moved away or a journal replaced under its name counts as a change, and the watch moves to
// whatever the path names now.
//
// A watch reports every change made after it was opened, including those made before a wait
// began: open it before reading the journal, so that nothing committed between the read and the
// wait is slept through. While a watch lives, SIGINT and SIGTERM only stop its waits.
namespace corvel_dingtalk {

class JournalWatch {
 public:
  // What ends the waits: SIGINT and SIGTERM (the watch's own handlers, for a verb whose only wait
  // it is), or only `request_stop` (for a verb whose own loop takes the signals).
  enum class Stops { BySignals, ByRequest };

  // Watches `journal` (its directory must exist).
  static std::expected<JournalWatch, std::string> open(const std::filesystem::path& journal,
                                                       Stops stops = Stops::BySignals);

  // Ends the wait under way and every later one; safe from any thread while the watch lives.
  void request_stop();

  JournalWatch(JournalWatch&&) noexcept;
  JournalWatch& operator=(JournalWatch&&) noexcept;
  ~JournalWatch();

  enum class Woken { Changed, TimedOut, Stopped };

  // Returns once the journal has changed since the last wait (or since opening) or may have
  // become visible since (the rechecks after a change), `deadline` has come, or a stop was
  // requested (then every later wait returns Stopped at once). A descriptor `also` (a PostgreSQL
  // journal's connection) that becomes readable counts as a change too.
  Woken wait_until(std::chrono::steady_clock::time_point deadline, int also = -1);

  struct State;

 private:
  explicit JournalWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvel_dingtalk
